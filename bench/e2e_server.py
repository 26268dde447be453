"""The demo page served for the end-to-end benchmark (bench/e2e.py).

    python bench/e2e_server.py dev PORT     # the development host, as page.debug() builds it
    python bench/e2e_server.py prod PORT    # production mode, one uvicorn worker

The development host gets exactly the settings of ``page.debug()``, on a
port of the benchmark's choosing instead of the fixed 8008.
"""

import os
import sys

DEMO = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "demo")
sys.path.insert(0, DEMO)

import app  # noqa: E402  (the demo page)


def development(port):
    from corvane.merrow import Web

    origins = ["http://127.0.0.1:8008", "http://127.0.0.1:5173", "http://127.0.0.1:3000"]
    Web(
        app.pages(),
        use_socketio_support=True,
        enable_cors=True,
        disable_serving=True,
        serving_url="http://127.0.0.1:5173",
        cors_origins=origins,
    ).run(host="127.0.0.1", port=port, debug=False)


def production(port):
    from corvane.merrow import serve

    serve("app:pages", port=port, workers=1, app_dir=DEMO)


if __name__ == "__main__":
    mode, port = sys.argv[1], int(sys.argv[2])
    {"dev": development, "prod": production}[mode](port)
