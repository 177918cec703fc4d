# Two entry points for a fresh Debian 12 machine:
#   make demo   install missing build packages, build, sample the bundled stream
#   make check  build and run every test, normally and under ASan + UBSan, and
#               the threaded ones under ThreadSanitizer
# and for installing:
#   make install [PREFIX=/usr/local] [DESTDIR=]   the program and its manual page
#   make package                                  a Debian package (build/*.deb)

BUILD      ?= build
BUILD_ASAN ?= build-asan
BUILD_TSAN ?= build-tsan
JOBS       ?= $(shell nproc)
DEMO_OUT   ?= demo-out
SAMPLE     ?= samples/sample.m2v
PREFIX     ?= /usr/local
DESTDIR    ?=
CMAKE_FLAGS ?=

.PHONY: all deps demo check test test-asan test-tsan bench clean install package

all: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@sh scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

$(BUILD_ASAN)/build.ninja:
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVID_SANITIZE=ON -DQUORVID_BENCH=OFF

demo: deps all
	@mkdir -p $(DEMO_OUT)
	./$(BUILD)/quorvid -b $(SAMPLE) -o3 $(DEMO_OUT)/frame%d
	@echo "sampled frames written to $(DEMO_OUT)/"

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: $(BUILD_ASAN)/build.ninja
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The tests that run threads or worker processes, under ThreadSanitizer
# (the long comparison over every damaged stream runs in the other builds).
TSAN_TESTS ?= segments|bitstream|selection|system|driver|transport|startcode
TSAN_SKIP  ?= Segments.DamagedStreams*

$(BUILD_TSAN)/build.ninja:
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVID_TSAN=ON -DQUORVID_BENCH=OFF

test-tsan: $(BUILD_TSAN)/build.ninja
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	cd $(BUILD_TSAN) && TSAN_OPTIONS=halt_on_error=1 GTEST_FILTER='-$(TSAN_SKIP)' ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

check: deps test test-asan test-tsan

bench: all
	sh bench/run.sh

install: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target quorvid
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

package: all
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(DEMO_OUT)
