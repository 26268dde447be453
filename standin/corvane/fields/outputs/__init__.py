"""Legacy output fields."""
