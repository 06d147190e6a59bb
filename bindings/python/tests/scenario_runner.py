"""Runs one scenario function of a test module in this process, for conftest.py.

Usage: scenario_runner.py MODULE_FILE FUNCTION PARAMS_JSON

The process runs under vantrel-emu, so the library here talks to the emulated
reader.  The function's return value (JSON) is printed on the last line of
standard output after RESULT_TAG; an exception ends the process with status 1
and its traceback on standard error.
"""

import importlib.util
import json
import sys

RESULT_TAG = "SCENARIO-RESULT "


def main() -> int:
    module_file, function, params = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    found = importlib.util.spec_from_file_location("_vantrel_scenario", module_file)
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    result = getattr(module, function)(**params)
    sys.stdout.flush()
    print(RESULT_TAG + json.dumps(result), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
