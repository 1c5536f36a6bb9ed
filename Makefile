# Entry points: `make test` (everything CI runs), `make web` and `make bench`.
JOBS ?= $(shell nproc)
WEB := app/web

.PHONY: all deps web test bench clean format

all: test

deps:
	@scripts/install-deps

# The web interface's packages, installed again whenever the lockfile changes.
$(WEB)/node_modules/.package-lock.json: $(WEB)/package-lock.json
	cd $(WEB) && npm ci --no-audit --no-fund --loglevel=error

# The web interface's bundle, built into app/dist.
web: deps $(WEB)/node_modules/.package-lock.json
	cd $(WEB) && npm run build

test: deps web
	cd $(WEB) && npm run test:unit && npm run test:browser
	cmake --preset test
	cmake --build --preset test -j $(JOBS)
	ctest --preset test -j $(JOBS)

bench: deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)

format:
	find src tests bench -name '*.h' -o -name '*.cpp' | xargs clang-format -i

clean:
	rm -rf build app/dist
