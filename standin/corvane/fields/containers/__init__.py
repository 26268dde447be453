"""Container cards. The tooltip container is a compiled module of this package."""
