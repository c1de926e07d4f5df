"""Command-line tools around qorv_sdk."""
