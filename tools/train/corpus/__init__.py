"""The corpus builder behind tools/train/build_data.py, one module per build step."""
