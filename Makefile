# Entry points: `make test` (everything CI runs) and `make bench`.
JOBS ?= $(shell nproc)

.PHONY: all deps test bench clean format

all: test

deps:
	@scripts/install-deps

test: deps
	cmake --preset test
	cmake --build --preset test -j $(JOBS)
	ctest --preset test -j $(JOBS)

bench: deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)

format:
	find src tests bench -name '*.h' -o -name '*.cpp' | xargs clang-format -i

clean:
	rm -rf build
