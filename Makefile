# The front door: `make run` starts vorx, `make test` runs every test. Both install what is
# missing first (Debian, through apt-get).
JOBS ?= $(shell nproc)

FUZZ_SECONDS ?= 60

.PHONY: all deps run test asan tsan coverage m32 web web-test web-serve bench release fuzz format clean

all: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

deps:
	@tools/install-deps.sh

run: all
	./build/dev/src/vorx $(ARGS)

test: all
	ctest --preset dev -j $(JOBS)

asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# Parses on several threads at once under ThreadSanitizer (its own build: it cannot be combined
# with AddressSanitizer).
tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# Which lines and branches of src/ the whole suite runs (gcovr): a summary here, every file's
# lines in build/coverage/html/index.html. Each run counts afresh. Three tests are left out there:
# a million nested calls take more stack than an unoptimised build has, a file size limit stops
# the counts being written as well as the output, and reading a 40 MB history file with every
# line counted takes longer than a terminal test waits.
coverage: deps
	@tools/install-deps.sh gcovr
	cmake --preset coverage >/dev/null
	cmake --build --preset coverage -j $(JOBS)
	find build/coverage -name '*.gcda' -delete
	ctest --preset coverage -j $(JOBS)
	mkdir -p build/coverage/html
	gcovr --root . --filter 'src/' --object-directory build/coverage -j $(JOBS) \
		--print-summary --html-details build/coverage/html/index.html build/coverage

# The library, the interpreter's core and their tests built for a 32-bit target (g++ -m32), where
# pointers, size_t and long are 4 bytes (the line editor is left out: it has no 32-bit copy here).
m32: deps
	@tools/install-deps.sh g++-multilib
	cmake --preset m32 >/dev/null
	cmake --build --preset m32 -j $(JOBS)
	ctest --preset m32 -j $(JOBS)

# The browser site in build/web: the interpreter and the library in WebAssembly (Emscripten),
# and the page around them.
web: deps
	@tools/install-deps.sh emscripten
	cmake --preset web >/dev/null
	cmake --build --preset web -j $(JOBS)

# The site in headless Chromium: the terminal page against the native binary, the stop button,
# the playground, links; screenshots of each page in build/web-test.
web-test: web all
	@tools/install-deps.sh chromium nodejs
	@command -v npm >/dev/null || tools/install-deps.sh npm
	cd tests/web && npm ci --no-audit --no-fund --loglevel=error
	mkdir -p build/web-test
	./build/dev/tests/web_run_cases > build/web-test/cases.json
	VORX_SHOTS=build/web-test node --test --test-concurrency=1 tests/web/web_test.mjs

# Serves build/web on http://127.0.0.1:8000/, isolated so that Stop keeps the session.
web-serve: web
	tools/serve-web.py 8000

# The Google Benchmark programs, optimised; bench/compare.sh runs the peer comparison.
bench: release
	for b in parse_bench grammar_bench reader_bench eval_bench; do \
		./build/release/bench/$$b --benchmark_min_time=0.2 || exit 1; done

release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS seconds (libFuzzer, clang++).
fuzz: deps
	@tools/install-deps.sh clang libclang-rt-14-dev
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	tools/run-fuzz.sh $(FUZZ_SECONDS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
