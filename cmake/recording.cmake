# recording module: its sources are picked up with the rest of app_lib; the
# tests live in tests/recording. Nothing further to build here.
