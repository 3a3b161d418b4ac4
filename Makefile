# A thin front for the scripts, for those who have make.
.PHONY: run test bench
run:
	bash scripts/run
test:
	bash scripts/test
bench:
	bash scripts/bench
