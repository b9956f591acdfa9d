import pathlib
import sys

# The reference codec lives beside the tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
