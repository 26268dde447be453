"""A small corvane page: prints its content and the cards it exposes.

Run with the framework package and the page runtime installed:

    python examples/hello_page.py
"""

import asyncio
import json

from corvane.fields.cards import ColumnCard, TextCard, TextInputCard
from corvane.fields.common.lazy import LazyCard
from corvane.lanthorn import AsyncPage


class HelloPage(AsyncPage):
    fields = ColumnCard(
        TextCard("title", "Hello from corvane"),
        TextInputCard("who", label="Your name"),
        LazyCard(TextCard("greeting", "Waiting for a name...")),
    )


def main():
    page = HelloPage()
    content = asyncio.run(page.get_content())
    print(json.dumps(content, indent=2))
    print("Cards of the page:", ", ".join(page.get_possible_fields()))


if __name__ == "__main__":
    main()
