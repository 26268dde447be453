"""The body of a streamed response, native and as the `async def` it must
behave like: the tests of the body run both and compare."""

import asyncio
import sys
import traceback

from corvane.lanthorn import AsyncPage


def native_body(source):
    return AsyncPage.create_ajax_event_streaming(source).body_iterator


def reference_body(event_generator):
    """The `async def` equivalent of the streamed body."""

    async def wrapped_generator():
        try:
            async for event in event_generator:
                yield event.to_json() + "\n"
        except asyncio.CancelledError:
            print("Streaming cancelled by client", file=sys.stderr)
            raise
        except Exception:
            traceback.print_exc(file=sys.stderr)

    return wrapped_generator()
