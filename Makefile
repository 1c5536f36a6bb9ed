# Entry points: `make run` (build and start the application), `make test`
# (everything CI runs), `make web` and `make bench`.
JOBS ?= $(shell nproc)
WEB := app/web
# Where `make run` keeps the settings and logs: the user's own data home
# unless FERNHOLD_HOME names another.
FERNHOLD_HOME ?= $(or $(XDG_DATA_HOME),$(HOME)/.local/share)/Fernhold
# The web engine's sandbox refuses to start as root.
RUN_ENV := FERNHOLD_HOME="$(FERNHOLD_HOME)" $(if $(filter 0,$(shell id -u)),QTWEBENGINE_DISABLE_SANDBOX=1)

.PHONY: all deps web run test bench clean format

all: test

deps:
	@scripts/install-deps

# The web interface's packages, installed again whenever the lockfile changes.
$(WEB)/node_modules/.package-lock.json: $(WEB)/package-lock.json
	cd $(WEB) && npm ci --no-audit --no-fund --loglevel=error

# The web interface's bundle, built into app/dist.
web: deps $(WEB)/node_modules/.package-lock.json
	cd $(WEB) && npm run build

run: deps web
	cmake --preset run
	cmake --build --preset run -j $(JOBS) --target fernhold
	$(RUN_ENV) build/run/app/shell/fernhold

test: deps web
	scripts/check-layers
	cd $(WEB) && npm run test:unit && npm run test:browser
	cmake --preset test
	cmake --build --preset test -j $(JOBS)
	ctest --preset test -j $(JOBS)

# Fails when a component includes a header of a component above it.
layers:
	scripts/check-layers

bench: deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)

format:
	find src app/native app/shell tests bench -name '*.h' -o -name '*.cpp' | xargs clang-format -i

clean:
	rm -rf build app/dist
