#!/usr/bin/env python3
"""Serves the browser build (build/web) on the loopback, with the headers that isolate the page
(Cross-Origin-Opener-Policy and Cross-Origin-Embedder-Policy), so that its Stop button can
interrupt an evaluation and keep the session. Any static server serves the site; without these
headers Stop ends the session and starts a new one.

Usage: tools/serve-web.py [PORT] [DIRECTORY]   (defaults: 8000, build/web beside this script)
"""
import functools
import http.server
import pathlib
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {
        **http.server.SimpleHTTPRequestHandler.extensions_map,
        ".wasm": "application/wasm",
        ".js": "text/javascript",
    }

    def end_headers(self):
        self.send_header("Cross-Origin-Opener-Policy", "same-origin")
        self.send_header("Cross-Origin-Embedder-Policy", "require-corp")
        self.send_header("Cache-Control", "no-cache")
        super().end_headers()


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 8000
    default = pathlib.Path(__file__).resolve().parent.parent / "build" / "web"
    directory = sys.argv[2] if len(sys.argv) > 2 else str(default)
    handler = functools.partial(Handler, directory=directory)
    with http.server.ThreadingHTTPServer(("127.0.0.1", port), handler) as server:
        print(f"Serving {directory} at http://127.0.0.1:{port}/", flush=True)
        server.serve_forever()


if __name__ == "__main__":
    main()
