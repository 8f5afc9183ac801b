"""The work of CI's steps that is more than one call: the tree's checks,
the default interpreter's work with its own wheel, and the steps with
work of their own.  ci.py's registry has a row for each step."""
