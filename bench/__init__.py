"""The virtual bike: a sandbox device root and the peers around the module."""
