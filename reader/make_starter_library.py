#!/usr/bin/env python3
"""Builds the starter library: a small SQLite file with a few public-domain sample books.

Usage: make_starter_library.py OUT

The output is byte-for-byte the same on every run with the same SQLite version: no clocks,
no random ids, rows inserted in a fixed order, and the file is vacuumed before it is moved
into place.
"""

import os
import sqlite3
import sys

SCHEMA_VERSION = 1

# Fixed so that two builds of the library are identical.
ADDED = "2024-01-01T00:00:00Z"

SCHEMA = """
CREATE TABLE books (
    id INTEGER PRIMARY KEY,
    title TEXT NOT NULL,
    author TEXT NOT NULL,
    language TEXT NOT NULL,
    year INTEGER,
    source TEXT NOT NULL DEFAULT '',
    added TEXT NOT NULL
);
CREATE TABLE sections (
    book_id INTEGER NOT NULL REFERENCES books(id),
    idx INTEGER NOT NULL,
    level INTEGER NOT NULL,
    title TEXT NOT NULL,
    body TEXT NOT NULL,
    PRIMARY KEY (book_id, idx)
);
CREATE TABLE collections (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL
);
CREATE TABLE collection_books (
    collection_id INTEGER NOT NULL REFERENCES collections(id),
    book_id INTEGER NOT NULL REFERENCES books(id),
    position INTEGER NOT NULL,
    PRIMARY KEY (collection_id, book_id)
);
CREATE TABLE positions (
    book_id INTEGER PRIMARY KEY REFERENCES books(id),
    section INTEGER NOT NULL,
    offset INTEGER NOT NULL,
    updated TEXT NOT NULL
);
CREATE TABLE bookmarks (
    id INTEGER PRIMARY KEY,
    book_id INTEGER NOT NULL REFERENCES books(id),
    section INTEGER NOT NULL,
    offset INTEGER NOT NULL,
    label TEXT NOT NULL,
    created TEXT NOT NULL
);
CREATE TABLE notes (
    id INTEGER PRIMARY KEY,
    book_id INTEGER NOT NULL REFERENCES books(id),
    section INTEGER NOT NULL,
    offset INTEGER NOT NULL,
    text TEXT NOT NULL,
    created TEXT NOT NULL
);
CREATE TABLE highlights (
    id INTEGER PRIMARY KEY,
    book_id INTEGER NOT NULL REFERENCES books(id),
    section INTEGER NOT NULL,
    start INTEGER NOT NULL,
    "end" INTEGER NOT NULL,
    color TEXT NOT NULL,
    created TEXT NOT NULL
);
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
"""

# (title, author, language, year, source, [(level, section title, [paragraphs])])
BOOKS = [
    (
        "Pride and Prejudice",
        "Jane Austen",
        "en",
        1813,
        "https://www.gutenberg.org/ebooks/1342",
        [
            (1, "Chapter 1", [
                "It is a truth universally acknowledged, that a single man in possession of a good "
                "fortune, must be in want of a wife.",
                "However little known the feelings or views of such a man may be on his first "
                "entering a neighbourhood, this truth is so well fixed in the minds of the "
                "surrounding families, that he is considered the rightful property of some one or "
                "other of their daughters.",
                "\u201cMy dear Mr. Bennet,\u201d said his lady to him one day, \u201chave you heard "
                "that Netherfield Park is let at last?\u201d",
                "Mr. Bennet replied that he had not.",
                "\u201cBut it is,\u201d returned she; \u201cfor Mrs. Long has just been here, and "
                "she told me all about it.\u201d",
                "Mr. Bennet made no answer.",
            ]),
        ],
    ),
    (
        "Moby-Dick; or, The Whale",
        "Herman Melville",
        "en",
        1851,
        "https://www.gutenberg.org/ebooks/2701",
        [
            (1, "Chapter 1. Loomings", [
                "Call me Ishmael. Some years ago\u2014never mind how long precisely\u2014having "
                "little or no money in my purse, and nothing particular to interest me on shore, "
                "I thought I would sail about a little and see the watery part of the world. It "
                "is a way I have of driving off the spleen and regulating the circulation.",
                "There now is your insular city of the Manhattoes, belted round by wharves as "
                "Indian isles by coral reefs\u2014commerce surrounds it with her surf.",
            ]),
            (1, "Chapter 2. The Carpet-Bag", [
                "I stuffed a shirt or two into my old carpet-bag, tucked it under my arm, and "
                "started for Cape Horn and the Pacific.",
            ]),
        ],
    ),
    (
        "Alice's Adventures in Wonderland",
        "Lewis Carroll",
        "en",
        1865,
        "https://www.gutenberg.org/ebooks/11",
        [
            (1, "Chapter I. Down the Rabbit-Hole", [
                "Alice was beginning to get very tired of sitting by her sister on the bank, and "
                "of having nothing to do: once or twice she had peeped into the book her sister "
                "was reading, but it had no pictures or conversations in it, \u2018and what is "
                "the use of a book,\u2019 thought Alice \u2018without pictures or "
                "conversations?\u2019",
                "So she was considering in her own mind (as well as she could, for the hot day "
                "made her feel very sleepy and stupid), whether the pleasure of making a "
                "daisy-chain would be worth the trouble of getting up and picking the daisies, "
                "when suddenly a White Rabbit with pink eyes ran close by her.",
            ]),
            (1, "Chapter II. The Pool of Tears", [
                "\u2018Curiouser and curiouser!\u2019 cried Alice (she was so much surprised, "
                "that for the moment she quite forgot how to speak good English); \u2018now "
                "I\u2019m opening out like the largest telescope that ever was! Good-bye, "
                "feet!\u2019",
            ]),
        ],
    ),
    (
        "Die Verwandlung",
        "Franz Kafka",
        "de",
        1915,
        "https://www.gutenberg.org/ebooks/22367",
        [
            (1, "I", [
                "Als Gregor Samsa eines Morgens aus unruhigen Tr\u00e4umen erwachte, fand er "
                "sich in seinem Bett zu einem ungeheueren Ungeziefer verwandelt.",
                "Er lag auf seinem panzerartig harten R\u00fccken und sah, wenn er den Kopf ein "
                "wenig hob, seinen gew\u00f6lbten, braunen, von bogenf\u00f6rmigen "
                "Versteifungen geteilten Bauch, auf dessen H\u00f6he sich die Bettdecke, zum "
                "g\u00e4nzlichen Niedergleiten bereit, kaum noch erhalten konnte.",
                "\u00bbWas ist mit mir geschehen?\u00ab, dachte er. Es war kein Traum.",
            ]),
        ],
    ),
    (
        "من ديوان المتنبي",
        "أبو الطيب المتنبي",
        "ar",
        965,
        "",
        [
            (1, "واحرّ قلباه", [
                "واحرّ قلباه ممن قلبه شبم … ومن بجسمي وحالي عنده سقم",
                "إذا رأيت نيوب الليث بارزة … فلا تظنّنّ أنّ الليث يبتسم",
                "أنا الذي نظر الأعمى إلى أدبي … وأسمعت كلماتي من به صمم",
                "الخيل والليل والبيداء تعرفني … والسيف والرمح والقرطاس والقلم",
            ]),
            (1, "بم التعلّل", [
                "بم التعلّل لا أهل ولا وطن … ولا نديم ولا كأس ولا سكن",
                "ما كلّ ما يتمنّى المرء يدركه … تجري الرياح بما لا تشتهي السفن",
            ]),
        ],
    ),
]

COLLECTIONS = [("Samples", [1, 2, 3, 4, 5])]


def build(out):
    folder = os.path.dirname(os.path.abspath(out))
    os.makedirs(folder, exist_ok=True)
    part = out + ".part"
    if os.path.exists(part):
        os.remove(part)
    db = sqlite3.connect(part)
    try:
        db.executescript(SCHEMA)
        db.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
        for book_id, (title, author, language, year, source, sections) in enumerate(BOOKS, 1):
            db.execute(
                "INSERT INTO books (id, title, author, language, year, source, added)"
                " VALUES (?, ?, ?, ?, ?, ?, ?)",
                (book_id, title, author, language, year, source, ADDED),
            )
            for idx, (level, heading, paragraphs) in enumerate(sections):
                db.execute(
                    "INSERT INTO sections (book_id, idx, level, title, body) VALUES (?, ?, ?, ?, ?)",
                    (book_id, idx, level, heading, "\n\n".join(paragraphs)),
                )
        for collection_id, (name, members) in enumerate(COLLECTIONS, 1):
            db.execute("INSERT INTO collections (id, name) VALUES (?, ?)", (collection_id, name))
            for position, book_id in enumerate(members):
                db.execute(
                    "INSERT INTO collection_books (collection_id, book_id, position) VALUES (?, ?, ?)",
                    (collection_id, book_id, position),
                )
        db.commit()
        db.execute("VACUUM")
    finally:
        db.close()
    os.replace(part, out)


def main(argv):
    if len(argv) != 2:
        print("usage: make_starter_library.py OUT", file=sys.stderr)
        return 2
    build(argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
