"""Stand-in for the outside ``mivo`` package (only ``mivo.lib.bralix.util``)."""
