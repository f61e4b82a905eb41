"""The simulated appliance: the sandbox the updater runs in (sandbox), the
appliance built from a profile (appliance), update packages written with
their checksum list and the sample package (package), and the progress entries
with their one bar (progress). Used by the end-to-end scenarios, the
demonstration, kestrehearse and the benchmarks; it is installed beside
kestrehearse."""
