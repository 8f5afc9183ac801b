"""CI's steps, one file each: its STEP (a graph.Step: its name, what it
checks, the steps it needs, and the builder of its jobs), and the work of
those jobs.  ci.py's registry lists them, one line each."""
