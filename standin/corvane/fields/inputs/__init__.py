"""Legacy input fields."""
