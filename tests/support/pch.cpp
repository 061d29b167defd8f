// The test binaries' precompiled headers are made with this file's flags.
