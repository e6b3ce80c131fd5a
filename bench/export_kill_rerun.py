#!/usr/bin/env python3
"""A batch killed at random points and run again: every document reaches the archive once.

Sets up the demo's databases and configuration scaled to a batch of --docs documents of --pages
pages each (a SQLite KQF database with one stapling per document, a link database, the
archive-server stand-in), then starts `kqfexport batch` --kills times and ends each run with
SIGKILL at a random moment (after its start-up, uniform over the time that twice its share of the
batch, docs/kills documents, takes, so that the kills spread over the whole batch), and runs it once
more to its end. Then it checks, with sqlite3 and the stand-in's store:

  - no document is in the archive twice;
  - every document in done/ is in the archive once, linked and marked;
  - every other document is named by the last run as held back (and is in the archive at most
    once); nothing else is left in the batch.

It prints where each kill landed (for the document whose hand-over record it left behind: not
in the archive, stored but not linked, linked but not marked, marked but not moved), the held-back
documents, and then does what the README tells an administrator: a held-back document found in
the archive is moved to done/, one not found is released (its record removed), and one more run
archives those. Each document is then in the archive exactly once.

    bench/export_kill_rerun.py --build build/bench [--docs 300] [--kills 25] [--seed 1] [--backup-links]
                               [--batch-in DIR]

With --batch-in the batch folder is made in DIR (an sshfs share, say); the databases, the store and
the page copies stay in the temporary folder.

With --backup-links a backup by hard links gives the lock file a second name before every run, so
that each run puts a new lock file in its place (kills in the first moments land in that
replacement); at the end no new lock file may be left under its temporary name.
    bench/export_kill_rerun.py --build /work/wt/51/build/ref --reference   # a build without records:
                                                                            # counts duplicates only

Exit status 0 when every check holds (with --reference: always, the figures are the point).
"""

import argparse
import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

RECORD = ".kqfexport-sent"


def sqlite_driver():
    out = subprocess.run(["odbcinst", "-q", "-d"], capture_output=True, text=True).stdout
    if "[SQLite3]" in out:
        return "SQLite3"
    for base in ("/usr/lib/x86_64-linux-gnu/odbc", "/usr/lib/aarch64-linux-gnu/odbc"):
        path = os.path.join(base, "libsqlite3odbc.so")
        if os.path.exists(path):
            return path
    sys.exit("the SQLite ODBC driver is missing: run scripts/install-deps")


def barcode(n):
    return "BC%06d" % n


class Setup:
    def __init__(self, work, docs, pages, batch=None):
        self.work = work
        self.docs = docs
        self.pages = pages
        self.kqf = os.path.join(work, "kqf.sqlite")
        self.link = os.path.join(work, "link.sqlite")
        self.batch = batch or os.path.join(work, "batch")
        self.store = os.path.join(work, "store")
        for d in ("store", "tmp", "registry"):
            os.makedirs(os.path.join(work, d), exist_ok=True)
        os.makedirs(self.batch)
        con = sqlite3.connect(self.kqf)
        con.executescript("""
            CREATE TABLE ZDMNNCI (
              ZDMKEY INTEGER PRIMARY KEY, ZDMNBC VARCHAR(40), ZDMMNU VARCHAR(3), ZDMDOC VARCHAR(10),
              ZDMTDT VARCHAR(14), ZDMPAG INTEGER, ZDMSUP VARCHAR(1), ZDMTNO INTEGER,
              ZDMADT VARCHAR(8), ZDMATM VARCHAR(6), ZDMSTS VARCHAR(1),
              ZDME01 VARCHAR(10), ZDMV01 VARCHAR(40), ZDME02 VARCHAR(10), ZDMV02 VARCHAR(40),
              ZDME03 VARCHAR(10), ZDMV03 VARCHAR(40), ZDME04 VARCHAR(10), ZDMV04 VARBINARY(40));
            CREATE INDEX ZDMNNCI_BC ON ZDMNNCI (ZDMNBC);
            CREATE INDEX ZDMNNCI_TDT ON ZDMNNCI (ZDMTDT);
            CREATE TABLE ZDMNNCID (ZDMDNO INTEGER PRIMARY KEY, ZDME33 VARCHAR(10), ZDMV33 VARCHAR(40));
        """)
        for n in range(1, docs + 1):
            con.execute(
                "INSERT INTO ZDMNNCI VALUES (?, ?, '100', 'INV', '20240311081500', ?, '0', NULL, '', '', 'O',"
                " 'AMOUNT', ?, 'DATE', '20240308', 'CUSTNO', ?, 'COSTCTR', X'F0F0F4F2F1F54040')",
                (n, barcode(n), pages, "%010d" % (n * 7), "%07d" % n))
        con.commit()
        con.close()
        con = sqlite3.connect(self.link)
        con.execute("CREATE TABLE VYRKQFLINK (ARCDOCID VARCHAR(40), KQFKEY VARCHAR(20), KQFDOCTYPE VARCHAR(10),"
                    " CREATIME TIMESTAMP, CREAUSER VARCHAR(64))")
        con.commit()
        con.close()
        for n in range(1, docs + 1):
            folder = os.path.join(self.batch, "doc-%04d" % n)
            os.makedirs(folder)
            with open(os.path.join(folder, "index.txt"), "w") as f:
                f.write("BARCODE=%s\nSOURCE=scanner 1\n" % barcode(n))
            for p in range(1, pages + 1):
                with open(os.path.join(folder, "page-%d.tif" % p), "wb") as f:
                    f.write(b"II*\0 page %d of document %d\n" % (p, n) + os.urandom(16 << 10))

    def config(self, port, driver):
        text = ("<CONFIG>\n<DOCSERVER=127.0.0.1><DOCSERVERPORT=%d>\n"
                "<KQFDBCONSTR=Driver=%s;Database=%s;><KQFDBNAME=main><KQFTABLENAME=ZDMNNCI>\n"
                "<LINKCONSTR=Driver=%s;Database=%s;><CREATELINK=True>\n"
                "<CLIENT=100><CHKPAGECOUNT=True><TESTMODE=False>\n"
                "<ASSIGN=INV;AMOUNT;Betrag;False;Source;True;False;0;False>\n"
                "<ASSIGN=INV;DATE;Belegdatum;True;Source;False;False;0;False>\n"
                "<ASSIGN=INV;CUSTNO;Kundennummer;False;Source;False;True;0;False>\n"
                "<ASSIGN=INV;COSTCTR;Kostenstelle;False;Source;False;False;8;True>\n"
                "</CONFIG>\n") % (port, driver, self.kqf, driver, self.link)
        path = os.path.join(self.work, "config.txt")
        with open(path, "w") as f:
            f.write(text)
        return path

    def env(self):
        env = dict(os.environ)
        env["TMPDIR"] = os.path.join(self.work, "tmp")
        env["KESTA_REGISTRY_DIR"] = os.path.join(self.work, "registry")
        return env

    # ---- what is where ------------------------------------------------------------------------

    def archived(self):
        """Barcode -> number of documents in the store carrying it."""
        counts = {}
        for name in os.listdir(self.store):
            if name.startswith("."):
                continue
            with open(os.path.join(self.store, name, "index.json")) as f:
                index = json.load(f)
            for key, value in index["Index"]:
                if key.upper() == "BARCODE":
                    counts[value] = counts.get(value, 0) + 1
        return counts

    def links(self):
        con = sqlite3.connect(self.link)
        rows = {}
        for (key,) in con.execute("SELECT KQFKEY FROM VYRKQFLINK"):
            rows[int(key)] = rows.get(int(key), 0) + 1
        con.close()
        return rows

    def marked(self):
        con = sqlite3.connect(self.kqf)
        keys = {k for (k,) in con.execute("SELECT ZDMKEY FROM ZDMNNCI WHERE ZDMSTS <> 'O'")}
        con.close()
        return keys

    def in_batch(self):
        return sorted(n for n in os.listdir(self.batch)
                      if not n.startswith(".") and n != "done" and os.path.isdir(os.path.join(self.batch, n)))

    def in_done(self):
        done = os.path.join(self.batch, "done")
        return sorted(os.listdir(done)) if os.path.isdir(done) else []


def held_record(path):
    """True for a hand-over record that holds its document back: neither a ready one nor one that
    says "next" (on this machine, which kept running, such a document was not handed over)."""
    try:
        with open(path, "rb") as f:
            first = f.readline()
    except OSError:
        return False
    return first.startswith(b"state=") and first not in (b"state=ready\n", b"state=next\n")


def archived_record(path):
    """True for the record a run leaves in done/ when it is killed before its end: archived and
    moved (it goes at the end of a run)."""
    with open(path, "rb") as f:
        return f.readline() == b"state=archived and moved\n"


def number(folder):
    return int(folder.split("-")[1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True, help="folder with kqfexport, libqzkqfexport.so, archive-server")
    ap.add_argument("--docs", type=int, default=300)
    ap.add_argument("--pages", type=int, default=4)
    ap.add_argument("--kills", type=int, default=25)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--reference", action="store_true", help="a build that keeps no records: count duplicates")
    ap.add_argument("--keep-work", action="store_true")
    ap.add_argument("--backup-links", action="store_true",
                    help="link the lock file to a second name before every run (a backup by hard links)")
    ap.add_argument("--batch-in", default="",
                    help="make the batch folder in this folder (a share), the rest stays in the temporary folder")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    tool = os.path.join(build, "kqfexport")
    server_bin = os.path.join(build, "archive-server")
    for path in (tool, server_bin, os.path.join(build, "libqzkqfexport.so")):
        if not os.path.exists(path):
            sys.exit("not built: " + path)
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="qz-kill-rerun-")
    batch = os.path.join(args.batch_in, os.path.basename(work)) if args.batch_in else None
    # The second names of the lock file, on the batch's file system (a hard link takes no other).
    backup = batch + "-backup" if batch else os.path.join(work, "backup")
    s = Setup(work, args.docs, args.pages, batch)
    server = subprocess.Popen([server_bin, "--port", "0", "--store", s.store], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    failures = []
    try:
        port = int(server.stdout.readline().split()[1])
        config = s.config(port, sqlite_driver())
        argv = [tool, "batch", "--config", config, "--archive", "DEMO", s.batch]

        backups = [0]
        cleaned = [0]  # new lock files that killed runs left and later runs removed

        def run(kill_after=None):
            lock = os.path.join(s.batch, ".kqfexport.lock")
            if args.backup_links and os.path.exists(lock):
                backups[0] += 1
                os.makedirs(backup, exist_ok=True)
                os.link(lock, os.path.join(backup, "lock-%d" % backups[0]))
            out = open(os.path.join(work, "run.out"), "w+")
            err = open(os.path.join(work, "run.err"), "w+")
            start = time.monotonic()
            p = subprocess.Popen(argv, stdout=out, stderr=err, env=s.env())
            if kill_after is not None:
                try:
                    p.wait(timeout=kill_after)
                except subprocess.TimeoutExpired:
                    p.send_signal(signal.SIGKILL)
            code = p.wait()
            seconds = time.monotonic() - start
            out.seek(0)
            err.seek(0)
            return code, out.read(), err.read(), seconds

        per_doc = 0.005  # corrected from the runs as they go
        startup = 0.05
        share = args.docs / args.kills
        seen = set()   # documents whose records an earlier kill left
        wheres = []
        print("%d documents of %d pages; %d runs killed at random points, then one run to the end (seed %d)"
              % (args.docs, args.pages, args.kills, args.seed))
        for k in range(args.kills):
            left = len(s.in_batch())
            before = len(s.in_done())
            at = startup + rng.uniform(0, 2 * share * per_doc)
            code, out, err, seconds = run(kill_after=at)
            cleaned[0] += err.count("removed a lock file left by an ended run")
            moved = len(s.in_done()) - before
            if moved >= 3:
                per_doc = (seconds - startup) / moved
            elif moved == 0 and code in (128 + signal.SIGKILL, -signal.SIGKILL):
                # Killed before it moved anything (a busy machine starts slowly): later kills spread
                # over a wider time, so that they do not all land in the start-up.
                per_doc = min(per_doc * 2, 1.0)
            where = "run ended before the kill" if code != 128 + signal.SIGKILL and code != -signal.SIGKILL else None
            if where is None:
                records = [f for f in s.in_batch() if held_record(os.path.join(s.batch, f, RECORD))]
                fresh = [f for f in records if f not in seen]
                if args.reference or not fresh:
                    where = "outside a hand-over"
                else:
                    f = fresh[0]
                    n = number(f)
                    c = s.archived().get(barcode(n), 0)
                    if c == 0:
                        where = "handed over, not in the archive"
                    elif n not in s.links():
                        where = "stored, not linked"
                    elif n not in s.marked():
                        where = "linked, not marked"
                    else:
                        where = "marked, not moved"
                    seen.add(f)
            print("  kill %2d after %6.3f s: %3d moved to done/ by this run; %s" % (k + 1, at, moved, where))
            wheres.append(where)

        code, out, err, seconds = run()
        cleaned[0] += err.count("removed a lock file left by an ended run")
        held = [line.split("\t")[0] for line in out.splitlines() if "\theld back" in line]
        print("last run: exit status %d, %.2f s, %d documents held back: %s" % (code, seconds, len(held),
                                                                                ", ".join(held) or "none"))
        counts = s.archived()
        links = s.links()
        marked = s.marked()
        done = s.in_done()
        twice = sorted(b for b, c in counts.items() if c > 1)
        print("in the archive: %d documents, %d of them more than once%s" % (
            sum(counts.values()), len(twice), (": " + ", ".join(twice)) if twice else ""))
        tally = {}
        for w in wheres:
            tally[w] = tally.get(w, 0) + 1
        print("where the kills landed: " + "; ".join("%s: %d" % (w, c) for w, c in sorted(tally.items())))
        if args.reference:
            return 0

        if twice:
            failures.append("documents in the archive twice: " + ", ".join(twice))
        for f in done:
            n = number(f)
            if counts.get(barcode(n), 0) != 1 or links.get(n, 0) != 1 or n not in marked:
                failures.append("%s in done/ but archived %d times, %d link records, marked: %s"
                                % (f, counts.get(barcode(n), 0), links.get(n, 0), n in marked))
            if held_record(os.path.join(s.batch, "done", f, RECORD)) and not archived_record(
                    os.path.join(s.batch, "done", f, RECORD)):
                # Killed between the move and the record's update: done/ is never sent.
                print("  %s in done/ keeps the record of its hand-over (a kill after its move)" % f)
        for f in s.in_batch():
            if f not in held:
                failures.append("%s is still in the batch but was not named as held back" % f)
        in_archive = sum(1 for f in held if counts.get(barcode(number(f)), 0) == 1)
        print("held back: %d in the archive once, %d not in the archive" % (in_archive, len(held) - in_archive))

        # What the README tells the administrator: found in the archive, move to done/; not found,
        # release it (remove the record); then one more run.
        for f in held:
            if counts.get(barcode(number(f)), 0) >= 1:
                os.rename(os.path.join(s.batch, f), os.path.join(s.batch, "done", f))
            else:
                os.unlink(os.path.join(s.batch, f, RECORD))
        if s.in_batch():
            code, out, err, seconds = run()
            print("after the administrator's round: exit status %d" % code)
        counts = s.archived()
        once = sum(1 for n in range(1, args.docs + 1) if counts.get(barcode(n), 0) == 1)
        print("finally: %d of %d documents in the archive exactly once; %d documents in it in all"
              % (once, args.docs, sum(counts.values())))
        if once != args.docs or sum(counts.values()) != args.docs:
            failures.append("not every document is in the archive exactly once")
        if s.in_batch():
            failures.append("left in the batch: " + ", ".join(s.in_batch()))
        left = sorted(n for n in os.listdir(s.batch) if n.startswith(".kqfexport.lock.") or n.startswith("..kqfexport"))
        if args.backup_links:
            print("new lock files that killed runs left, removed by later runs: %d" % cleaned[0])
        print("new lock files left under a temporary name: %d%s" % (len(left), (": " + ", ".join(left)) if left else ""))
        if left:
            failures.append("new lock files left under a temporary name: " + ", ".join(left))
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait()
        if not args.keep_work:
            shutil.rmtree(work, ignore_errors=True)
            if batch:
                shutil.rmtree(batch, ignore_errors=True)
                shutil.rmtree(backup, ignore_errors=True)
        else:
            print("work folder kept: " + work + (", batch folder kept: " + batch if batch else ""))
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
