// The set-up exports' table of permitted USB devices, loaded once per
// process from the settings file (settings.h).
#pragma once

inline constexpr int SETUP_MAX_DEVICES = 64;

struct setup_device {
    int vid;
    int pid;
};

// Reads sections "USB_DEVICE_0" to "USB_DEVICE_63" of the file at path; a
// section gives a pair when either of its keys is non-zero, missing ones
// leave no gap. Returns the number of pairs written to out.
int setup_load_devices(const char* path, setup_device out[SETUP_MAX_DEVICES]);
