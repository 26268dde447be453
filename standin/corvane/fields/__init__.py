"""Cards (``corvane.fields.card``) and legacy fields (``corvane.fields.base``)."""
