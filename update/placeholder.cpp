// Firmware-update transfers are not part of this build yet.
