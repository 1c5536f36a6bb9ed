# Entry points: `make run` (build and start the application), `make test`
# (everything CI runs, the threaded components also under the thread
# sanitizer), `make web`, `make bench` and `make fuzz` (every fuzz
# target for FUZZ_SECONDS seconds, default 60).
JOBS ?= $(shell nproc)
# Tests also wait on the disk and on their own threads: one test more than
# there are cores keeps every core busy (the ASan tests on two cores took
# 195 s with two at a time, 163 s with three).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 1 )))
WEB := app/web
# Where `make run` keeps the settings and logs: the user's own data home
# unless FERNHOLD_HOME names another.
FERNHOLD_HOME ?= $(or $(XDG_DATA_HOME),$(HOME)/.local/share)/Fernhold
# The web engine's sandbox refuses to start as root.
RUN_ENV := FERNHOLD_HOME="$(FERNHOLD_HOME)" $(if $(filter 0,$(shell id -u)),QTWEBENGINE_DISABLE_SANDBOX=1)

# The store, engine and application core's tests run a second time under the
# thread sanitizer (the tsan preset). Tests left out there (they still run in
# the test preset), each with its reason:
# - the chunker and the key wrapping are single-threaded computation, with
#   nothing for the sanitizer to see, and take minutes under it;
# - the bounded-memory check of an inflating record reads the resident size,
#   which the sanitizer's shadow memory multiplies;
# - the runs whose engines are killed again and again, in processes of their
#   own, take two minutes under it; the engines' threads are the ones the
#   convergence runs check there.
TSAN_SKIP := ^Chunk\.|^WrappedKey\.|^SecretSealing\.|^Hostile\.ARecordInflatingPastTheRecordLimit|^Seeds/Kills\.

.PHONY: all deps web run test bench fuzz clean format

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
	ctest --preset test -j $(TEST_JOBS)
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(TEST_JOBS) $(if $(TSAN_SKIP),-E '$(TSAN_SKIP)')

# Fails when a component includes a header of a component above it, or when
# files of one component include each other in a circle.
layers:
	scripts/check-layers

bench: deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)

FUZZ_SECONDS ?= 60
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz-run

format:
	find src app/native app/shell tests bench -name '*.h' -o -name '*.cpp' | xargs clang-format -i

clean:
	rm -rf build app/dist
