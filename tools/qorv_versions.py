"""Prints the versions of the installed qorv_sdk module."""
import qorv_sdk

print(f"qorv_sdk {qorv_sdk.get_sdk_version()}")
print(f"model file format version {qorv_sdk.get_compatible_model_version()}")
