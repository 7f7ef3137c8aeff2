"""``python -m vantorel``: the command line."""

import sys

from vantorel.cli import main

sys.exit(main())
