# Developer shortcuts; the README's commands are the scripts these call.
.PHONY: demo test test-asan module wheel core-tests clean

demo:
	bash scripts/demo.sh

test:
	bash scripts/test.sh

test-asan:
	KESTRAVO_SANITIZE=1 bash scripts/test.sh

module:
	bash scripts/build-module.sh

wheel:
	bash scripts/wheel.sh && bash scripts/test-wheel.sh

core-tests:
	cmake -S . -B build/core-tests -G Ninja -DKESTRAVO_BUILD_TESTS=ON -DKESTRAVO_BUILD_PYTHON=OFF
	cmake --build build/core-tests && ctest --test-dir build/core-tests --output-on-failure -j2

clean:
	rm -rf build build-*
