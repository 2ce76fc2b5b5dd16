#!/usr/bin/env python3
"""A small stand-in for the Hugging Face hub, for tests.

Two HTTP servers on 127.0.0.1 with ephemeral ports: the hub itself and a second
origin that serves large files the way LFS storage does (the hub answers them
with an absolute redirect to a signed link). Standard library only.

Usage: fake_hub.py CONFIG.json LOG.jsonl
Prints "READY {hub_port} {lfs_port}" on standard output once both listen.

CONFIG:
{
  "token": "hf_..." or null,          # when set, every hub request needs it
  "repos": {
    "owner/name": {
      "commits": ["40hex", ...],       # main starts at the first one
      "advance_main_after": N,         # main moves to the next commit after N
                                       # HEAD/GET requests on resolve/main
      "aliases": ["old/name"],         # answered with a relative redirect
      "files": {
        "file.json": {
          "data_file": "/path",        # body (or "text": "...")
          "lfs": true,                 # etag sha256, redirect to the LFS origin
          "weak_etag": true,           # W/"..." form
          "fault": "not_found" | "unauthorized" | "server_error" | "cut"
                   | "corrupt" | "slow" | "no_commit" | "bad_commit"
                   | "bad_etag" | "range_416" | "bare_redirect"
                   | "echo_token" | "refused_redirect" | "huge_size" | "trickle",
                                       # bare_redirect: an LFS redirect without
                                       # the X-Linked-* headers; echo_token: a 401
                                       # whose message repeats the Authorization
                                       # header; refused_redirect: an LFS redirect
                                       # to a file: URL; huge_size: X-Linked-Size
                                       # 2^63; trickle: the body one byte every
                                       # "trickle_interval" s (0.25) for at most
                                       # "trickle_for" s (5), then the connection ends
          "fault_times": N,            # fault only on the first N body requests
          "cut_at": BYTES,
          "per_commit": {"40hex": {"text": ...}}   # other content at a commit
        }
      }
    }
  }
}
"""
import hashlib
import json
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
SIGNATURE = "X-Amz-Signature=ab%2Fcd%2B%3D&Expires=1700000000&x=a+b"


class State:
    def __init__(self, config, log_path):
        self.config = config
        self.log = open(log_path, "a", buffering=1)
        self.resolve_main_count = {}
        self.fault_count = {}
        self.blobs = {}  # sha256 -> bytes (LFS origin)
        self.lfs_port = 0
        for repo_id, repo in config.get("repos", {}).items():
            for name, spec in repo.get("files", {}).items():
                for commit in repo["commits"]:
                    data = content(spec, commit)
                    self.blobs[hashlib.sha256(data).hexdigest()] = data

    def record(self, origin, handler):
        entry = {
            "origin": origin,
            "method": handler.command,
            "path": handler.path,
            "authorization": handler.headers.get("Authorization"),
            "range": handler.headers.get("Range"),
            "user_agent": handler.headers.get("User-Agent"),
        }
        with LOCK:
            self.log.write(json.dumps(entry) + "\n")

    def take_fault(self, key, spec):
        times = spec.get("fault_times")
        with LOCK:
            n = self.fault_count.get(key, 0)
            self.fault_count[key] = n + 1
        return times is None or n < times


STATE = None


def content(spec, commit):
    per = spec.get("per_commit", {}).get(commit)
    if per is not None:
        spec = per
    if "data_file" in spec:
        with open(spec["data_file"], "rb") as f:
            return f.read()
    return spec.get("text", "").encode()


def git_oid(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def parse_range(value, size):
    if not value or not value.startswith("bytes="):
        return None
    start_s, _, end_s = value[6:].partition("-")
    start = int(start_s) if start_s else 0
    end = int(end_s) if end_s else size - 1
    return start, min(end, size - 1)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    origin = "hub"

    def log_message(self, *args):
        pass

    def reply(self, status, headers=(), body=b"", head=False):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if not any(k.lower() == "content-length" for k, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head and body:
            self.wfile.write(body)

    def error(self, status, code=None, message=None, head=False):
        headers = []
        if code:
            headers.append(("X-Error-Code", code))
        if message:
            headers.append(("X-Error-Message", message))
        body = json.dumps({"error": message or code or "error"}).encode()
        headers.append(("Content-Type", "application/json"))
        self.reply(status, headers, body, head)

    def start_body(self, status, headers):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()

    def hang_up(self):
        """Ends the connection mid-body, as a dropped link would."""
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def send_body(self, data, status, extra, spec, key, head):
        """Serves `data` with Range support and the injected body faults."""
        size = len(data)
        rng = parse_range(self.headers.get("Range"), size)
        fault = spec.get("fault") if spec else None
        if fault == "range_416" and rng and rng[0] > 0 and STATE.take_fault(key, spec):
            self.reply(416, [("Content-Range", "bytes */%d" % size)] + extra, b"", head)
            return
        if rng:
            start, end = rng
            if start >= size and size > 0:
                self.reply(416, [("Content-Range", "bytes */%d" % size)] + extra, b"", head)
                return
            part = data[start:end + 1]
            headers = [("Content-Range", "bytes %d-%d/%d" % (start, end, size))] + extra
            status = 206
        else:
            part = data
            start = 0
            headers = list(extra)
        if head:
            self.reply(status, headers + [("Content-Length", str(len(part)))], b"", True)
            return
        if fault == "corrupt" and STATE.take_fault(key, spec):
            part = bytes(b ^ 0x5A for b in part)
        if fault == "cut" and STATE.take_fault(key, spec):
            cut = max(0, spec.get("cut_at", len(data) // 2) - start)
            self.start_body(status, headers + [("Content-Length", str(len(part)))])
            self.wfile.write(part[:cut])
            self.wfile.flush()
            self.hang_up()
            return
        if fault == "trickle":
            self.start_body(status, headers + [("Content-Length", str(len(part)))])
            interval = spec.get("trickle_interval", 0.25)
            deadline = time.time() + spec.get("trickle_for", 5)
            try:
                for b in part:
                    if time.time() > deadline:
                        break
                    self.wfile.write(bytes([b]))
                    self.wfile.flush()
                    time.sleep(interval)
            except OSError:
                pass
            self.hang_up()
            return
        if fault == "slow":
            self.start_body(status, headers + [("Transfer-Encoding", "chunked")])
            step = max(1, len(part) // 8)
            for i in range(0, len(part), step):
                chunk = part[i:i + step]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                self.wfile.flush()
                time.sleep(0.02)
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return
        self.reply(status, headers + [("Content-Length", str(len(part)))], part)


class LfsHandler(Handler):
    origin = "lfs"

    def do_GET(self):
        self.serve(False)

    def do_HEAD(self):
        self.serve(True)

    def serve(self, head):
        STATE.record("lfs", self)
        path, _, query = self.path.partition("?")
        if query != SIGNATURE:
            self.error(403, message="signature mismatch", head=head)
            return
        sha = path.rsplit("/", 1)[-1]
        data = STATE.blobs.get(sha)
        if data is None:
            self.error(404, head=head)
            return
        spec, key = LFS_SPECS.get(sha, (None, None))
        # Storage answers carry the object's own ETag (the JavaScript client reads it).
        self.send_body(data, 200, [("ETag", '"%s"' % sha)], spec, key, head)


LFS_SPECS = {}


class HubHandler(Handler):
    def do_HEAD(self):
        self.route(True)

    def do_GET(self):
        self.route(False)

    def do_POST(self):
        self.route(False)

    def authorized(self):
        token = STATE.config.get("token")
        return token is None or self.headers.get("Authorization") == "Bearer " + token

    def route(self, head):
        STATE.record("hub", self)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        raw_path = self.path.split("?", 1)[0]
        parts = [urllib.parse.unquote(p) for p in raw_path.split("/")[1:]]
        if not self.authorized():
            self.error(401, message="Invalid credentials in Authorization header", head=head)
            return
        if parts[:2] == ["api", "models"]:
            self.api(parts[2:], body, head)
            return
        if len(parts) >= 5 and parts[2] == "resolve":
            self.resolve(parts[0] + "/" + parts[1], parts[3], "/".join(parts[4:]), head)
            return
        self.error(404, head=head)

    def repo(self, repo_id):
        repos = STATE.config.get("repos", {})
        if repo_id in repos:
            return repo_id, repos[repo_id], False
        for rid, repo in repos.items():
            if repo_id in repo.get("aliases", []):
                return rid, repo, True
        return None, None, False

    def main_commit(self, repo_id, repo, count):
        commits = repo["commits"]
        after = repo.get("advance_main_after")
        with LOCK:
            n = STATE.resolve_main_count.get(repo_id, 0)
            if count:
                STATE.resolve_main_count[repo_id] = n + 1
        if after is not None and n >= after:
            return commits[min(len(commits) - 1, 1 + (n - after))] if count else commits[-1]
        return commits[0]

    def commit_for(self, repo_id, repo, rev, count=True):
        if rev == "main":
            return self.main_commit(repo_id, repo, count)
        if rev in repo["commits"]:
            return rev
        return None

    def resolve(self, repo_id, rev, name, head):
        rid, repo, alias = self.repo(repo_id)
        if repo is None:
            self.error(404, "RepoNotFound", "Repository not found", head)
            return
        if alias:
            loc = "/%s/resolve/%s/%s" % (rid, urllib.parse.quote(rev, safe=""),
                                         urllib.parse.quote(name))
            self.reply(307, [("Location", loc)], b"", head)
            return
        commit = self.commit_for(rid, repo, rev)
        if commit is None:
            self.error(404, "RevisionNotFound", "Invalid rev id: " + rev, head)
            return
        spec = repo.get("files", {}).get(name)
        if spec is None:
            self.error(404, "EntryNotFound", "Entry not found", head)
            return
        key = rid + "/" + name
        fault = spec.get("fault")
        if fault == "not_found":
            self.error(404, "EntryNotFound", "Entry not found", head)
            return
        if fault == "unauthorized":
            self.error(401, message="Invalid username or password.", head=head)
            return
        if fault == "echo_token":
            self.error(401, message="bad token " + str(self.headers.get("Authorization")), head=head)
            return
        if fault == "server_error" and STATE.take_fault(key + "#500", spec):
            self.error(500, message="Internal Error", head=head)
            return
        data = content(spec, commit)
        headers = []
        if fault == "bad_commit":
            headers.append(("X-Repo-Commit", "../../../../tmp/evil"))
        elif fault != "no_commit":
            headers.append(("X-Repo-Commit", commit))
        if spec.get("lfs"):
            sha = hashlib.sha256(data).hexdigest()
            LFS_SPECS[sha] = (spec, key)
            etag = "../evil" if fault == "bad_etag" else sha
            size = str(2 ** 63) if fault == "huge_size" else str(len(data))
            if fault != "bare_redirect":
                headers += [("X-Linked-Etag", '"%s"' % etag), ("X-Linked-Size", size)]
            headers.append(("ETag", '"%s"' % git_oid(data)))
            location = "http://127.0.0.1:%d/lfs/%s?%s" % (STATE.lfs_port, sha, SIGNATURE)
            if fault == "refused_redirect":
                location = "file:///etc/passwd"
            headers.append(("Location", location))
            self.reply(302, headers, b"", head)
            return
        oid = "../evil" if fault == "bad_etag" else git_oid(data)
        etag = ('W/"%s"' if spec.get("weak_etag") else '"%s"') % oid
        headers.append(("ETag", etag))
        self.send_body(data, 200, headers, spec, key, head)

    def api(self, parts, body, head):
        # {owner}/{name}/{paths-info|revision|tree}/{rev}
        if len(parts) < 4:
            self.error(404, head=head)
            return
        repo_id = parts[0] + "/" + parts[1]
        rid, repo, _ = self.repo(repo_id)
        if repo is None:
            self.error(404, "RepoNotFound", "Repository not found", head)
            return
        kind, rev = parts[2], parts[3]
        commit = self.commit_for(rid, repo, rev, count=False)
        if commit is None:
            self.error(404, "RevisionNotFound", "Invalid rev id: " + rev, head)
            return
        files = repo.get("files", {})

        def entry(name):
            spec = files[name]
            data = content(spec, commit)
            e = {"type": "file", "path": name, "oid": git_oid(data), "size": len(data),
                 "lastCommit": {"id": commit, "title": "update", "date": "2024-01-01T00:00:00.000Z"}}
            if spec.get("lfs"):
                e["lfs"] = {"oid": hashlib.sha256(data).hexdigest(), "size": len(data),
                            "pointerSize": 134}
            return e

        if kind == "paths-info":
            try:
                wanted = json.loads(body or b"{}").get("paths", [])
            except ValueError:
                wanted = []
            out = [entry(n) for n in wanted if n in files]
        elif kind == "tree":
            out = [entry(n) for n in sorted(files)]
        elif kind == "revision":
            out = {"id": rid, "sha": commit, "siblings": [{"rfilename": n} for n in sorted(files)]}
        else:
            self.error(404, head=head)
            return
        self.reply(200, [("Content-Type", "application/json")], json.dumps(out).encode(), head)


def main():
    global STATE
    with open(sys.argv[1]) as f:
        config = json.load(f)
    STATE = State(config, sys.argv[2])
    hub = ThreadingHTTPServer(("127.0.0.1", 0), HubHandler)
    lfs = ThreadingHTTPServer(("127.0.0.1", 0), LfsHandler)
    hub.daemon_threads = True
    lfs.daemon_threads = True
    STATE.lfs_port = lfs.server_address[1]
    threading.Thread(target=lfs.serve_forever, daemon=True).start()
    print("READY %d %d" % (hub.server_address[1], lfs.server_address[1]), flush=True)
    try:
        hub.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
