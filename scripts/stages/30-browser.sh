#!/usr/bin/env bash
# The Node tests, against the server in the build directory given as the argument: the API
# description checked against live answers, by the tests' own checks and through a validating
# proxy (built on openapi-backend) in front of the server, and the inline editor driven in
# Debian's headless Chromium, with and without access tokens (made with the build's corvane-admin), and two pages
# editing one item at once. Installs the locked npm packages of tests/browser first.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:?usage: 30-browser.sh BUILD_DIR}" && pwd)"
tests="$root/tests/browser"

export CORVANE_SERVER="$build/corvane-server"
[[ -x "$CORVANE_SERVER" ]] || { echo "no server binary at $CORVANE_SERVER" >&2; exit 1; }
export CORVANE_ADMIN="$build/corvane-admin"
[[ -x "$CORVANE_ADMIN" ]] || { echo "no corvane-admin binary at $CORVANE_ADMIN" >&2; exit 1; }
CORVANE_CHROMIUM="$(command -v chromium || true)"
[[ -n "$CORVANE_CHROMIUM" ]] || { echo "chromium is not on PATH (scripts/packages/docs.txt installs it)" >&2; exit 1; }
export CORVANE_CHROMIUM
command -v npm >/dev/null || { echo "npm is not on PATH: install a Node that comes with it" >&2; exit 1; }

cd "$tests"
npm ci --no-audit --no-fund --loglevel=error
# Bounded: each test waits at most 30 s for the page or a proxy, and the whole run at most 5 minutes.
timeout --kill-after=10 300 node --test api-contract.test.mjs validating-proxy.test.mjs inline-editor.test.mjs \
  access-control.test.mjs conflicts.test.mjs live-changes.test.mjs
