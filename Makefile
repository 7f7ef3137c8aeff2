# Two entry points for a fresh machine: `make demo` and `make test`.
PYTHON ?= python3
# Two cores: keep the extension build from oversubscribing them.
export CMAKE_BUILD_PARALLEL_LEVEL ?= 2
BUILD ?= build/engine
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all bootstrap engine test test-engine test-python python demo bench clean

all: engine python

bootstrap:
	bash scripts/bootstrap.sh

engine: bootstrap
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j2

test-engine: engine
	ctest --test-dir $(BUILD) --output-on-failure -j2

python: bootstrap
	$(PYTHON) -m pip install --no-build-isolation -q .

test-python: python
	$(PYTHON) -m pytest

test: test-engine test-python

demo: python
	$(PYTHON) examples/ingest_tree.py

bench: python
	$(PYTHON) bench/run.py

clean:
	rm -rf build
