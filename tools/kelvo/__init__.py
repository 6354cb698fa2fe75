"""What the scripts of this project share: the build's folders, Wine paths,
the conversion server started for a run, the headless host and its journal,
the alerts read by string key, the output folder of a run and the terminal
report. `python3 -m kelvo` (with tools/ on the path) is the driver behind
./kelvo demo and ./kelvo convert."""

import os

# The project's root: tools/kelvo/ lies two folders below it.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Failure(Exception):
    """A problem the user can act on; the message says what and where."""
