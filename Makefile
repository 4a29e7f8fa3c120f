# Thin wrapper over run.sh, and over the presets' workflows (configure, build, test): `make asan`
# is `cmake --workflow --preset asan`. The Windows ones go through run.sh, which holds Wine's
# server and desktop for their tests first.
.PHONY: test demo bench dist fuzz build setup native asan tsan win32 win64 fuzz-smoke
test demo bench dist fuzz build setup:
	./run.sh $@
native asan tsan:
	cmake --workflow --preset $@
win32 win64:
	DORVEX_PRESETS=$@ DORVEX_NO_FUZZ=1 ./run.sh test
fuzz-smoke:
	cmake --workflow --preset fuzz
