# Two entry points for a fresh machine: `make demo` and `make test`.
PYTHON ?= python3
# Two cores: keep the extension build from oversubscribing them.
export CMAKE_BUILD_PARALLEL_LEVEL ?= 2
BUILD ?= build/engine
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOREL_BUILD_BENCH=ON

.PHONY: all bootstrap engine test test-engine test-python test-sanitizers test-fuzz python demo bench clean

all: engine python

bootstrap:
	bash scripts/bootstrap.sh

engine: bootstrap
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j2

# The tests on the PostgreSQL backend run on a throwaway cluster of their
# own, which CTest starts first and removes last (cmake/PostgresTestCluster.cmake);
# the sanitizer builds' runs do the same.
test-engine: engine
	ctest --test-dir $(BUILD) --output-on-failure -j2

python: bootstrap
	$(PYTHON) -m pip install --no-build-isolation -q .

# The benchmark's own tests compare the C++ floor with the Python workers.
test-python: python engine
	VANTOREL_FLOOR=$(BUILD)/bench/vantorel_floor $(PYTHON) -m pytest

# Engine tests again under AddressSanitizer, UBSan and ThreadSanitizer.
test-sanitizers: bootstrap
	bash scripts/run_sanitizers.sh

# Short bounded libFuzzer runs over the decoders and normalization.
test-fuzz: bootstrap
	bash scripts/run_fuzzers.sh

test: test-engine test-python test-sanitizers test-fuzz

demo: python
	$(PYTHON) examples/ingest_tree.py --chart build/demo-chart.png

bench: python
	$(PYTHON) bench/run.py

clean:
	rm -rf build
