# Thin wrapper over run.sh.
.PHONY: test demo bench dist fuzz build setup
test demo bench dist fuzz build setup:
	./run.sh $@
