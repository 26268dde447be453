"""Cards shared by all pages: lazy and precompiled cards."""
