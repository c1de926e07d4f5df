"""Training the bundled models: run each tool from the repository's root as
``python -m tools.train.<name>`` (tools/train/README.md), so that the tools
import each other and the model writer, the NumPy reference and the metrics in
tools/ as one package."""
