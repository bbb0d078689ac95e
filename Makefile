# Set-up, build and test of Vexel on a Debian 12 machine. Every target
# installs what it needs first.

BUILD ?= build
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
export DEBIAN_FRONTEND := noninteractive

BUILD_PKGS := cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev
TEST_PKGS := python3 python3-scapy python3-pytest tshark iproute2 valgrind iputils-ping ethtool
# What make demo needs on top: the hosts' tools.
DEMO_PKGS := iproute2 iputils-ping netcat-openbsd ethtool python3 procps coreutils
BENCH_PKGS := libdpdk-dev pkg-config valgrind

.PHONY: all deps build test bench demo clean

all: build

deps:
	@missing=$$(for p in $(BUILD_PKGS) $(TEST_PKGS) $(EXTRA_PKGS); do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    $(SUDO) apt-get update -q && $(SUDO) apt-get install -y -q $$missing; fi

build: deps
	cmake -S . -B $(BUILD) -G Ninja
	ninja -C $(BUILD)

# The whole test suite: unit tests and the integration tests that run the
# real vexel-host.
test: build
	cd $(BUILD) && ctest --output-on-failure --timeout 900

# Two Linux hosts in network namespaces routed through vexel-host, configured
# by tools/vexelctl (needs root; see tools/demo.sh).
demo:
	@tools/demo.sh --check
	@$(MAKE) --no-print-directory build EXTRA_PKGS="$(DEMO_PKGS)"
	@VEXEL_HOST=$(CURDIR)/$(BUILD)/vexel-host tools/demo.sh

bench: deps
	@missing=$$(for p in $(BENCH_PKGS); do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    $(SUDO) apt-get update -q && $(SUDO) apt-get install -y -q $$missing; fi
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXEL_TESTS=OFF
	ninja -C $(BUILD)-bench

clean:
	rm -rf $(BUILD) $(BUILD)-bench
