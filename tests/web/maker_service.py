"""The makers' diagnostics reports service, contact service and usage-data
proxy played on 127.0.0.1 over HTTPS (a certificate of the test's own
authority), for the browser suites. It prints one JSON line with its port
and the authority's certificate, then serves until its standard input
closes; GET /_seen on it answers the paths asked so far (usage events
apart), the bytes of the last upload, the letters and the usage events."""
import hashlib
import http.server
import json
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from loopbacktls import LoopbackService  # noqa: E402

REPORT_ID = "QXD-ABCD-EFGH-JKMN-PQRS"
MID = "QXM-ABCD-EFGH-JKMN-PQRS"
REPLY_TOKEN = "e" * 64


def main():
    folder = sys.argv[1]
    seen = {"paths": [], "report": b"", "report_init": None, "letters": [], "events": []}
    lock = threading.Lock()
    state = {"port": 0}

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status, body=None):
            data = json.dumps(body).encode() if body is not None else b""
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path == "/_seen":
                with lock:
                    return self.answer(200, {"paths": seen["paths"], "report_sha256": hashlib.sha256(seen["report"]).hexdigest(),
                                             "report_init": seen["report_init"], "letters": seen["letters"],
                                             "events": seen["events"]})
            with lock:
                seen["paths"].append(self.path)
            if self.headers.get("Authorization") != "Bearer " + REPLY_TOKEN:
                return self.answer(401, {"ok": False, "code": "unauthorized"})
            if self.path == "/v1/messages/%s/replies" % MID:
                return self.answer(200, {"message_id": MID, "state": "replied", "replies": [
                    {"id": "r_plain", "created_at": "2026-12-20T08:00:00Z", "body": "Thanks, fixed in 1.2."}]})
            return self.answer(404, {"ok": False, "code": "not_found"})

        def do_POST(self):
            raw = self.rfile.read(int(self.headers["Content-Length"]))
            # Usage events are kept apart from the paths of the reports and
            # contact services.
            if self.path == "/v1/events":
                with lock:
                    seen["events"].append(json.loads(raw))
                return self.answer(204)
            with lock:
                seen["paths"].append(self.path)
            port = state["port"]
            if self.path == "/v1/reports/init":
                with lock:
                    seen["report_init"] = json.loads(raw)
                    state["uploading"] = "report"
                return self.answer(201, {
                    "ok": True, "report_id": REPORT_ID, "state": "pending", "complete_token": "c" * 64,
                    "upload": {"method": "POST", "url": "https://127.0.0.1:%d/v1/local-upload" % port,
                               "fields": {"key": "reports/x"}, "file_field": "file",
                               "content_type": "application/zip", "max_bytes": 67108864, "expires_at": 4102444800}})
            if self.path == "/v1/local-upload" and state.get("uploading") == "letter":
                return self.answer(204)
            if self.path == "/v1/local-upload":
                boundary = self.headers["Content-Type"].split("boundary=", 1)[1].encode()
                head = b'filename="quorvel-diagnostics.zip"\r\nContent-Type: application/zip\r\n\r\n'
                start = raw.index(head) + len(head)
                end = raw.rindex(b"\r\n--" + boundary + b"--\r\n")
                with lock:
                    seen["report"] = raw[start:end]
                return self.answer(204)
            if self.path == "/v1/reports/complete":
                up = seen["report"]
                return self.answer(200, {"ok": True, "state": "complete", "report_id": REPORT_ID,
                                         "sha256": hashlib.sha256(up).hexdigest(), "size": len(up)})
            if self.path == "/v1/messages/init":
                body = json.loads(raw)
                with lock:
                    seen["letters"].append(body)
                    state["uploading"] = "letter"
                return self.answer(201, {
                    "message_id": MID, "reply_token": REPLY_TOKEN, "complete_token": "d" * 64,
                    "attachments": [{"index": i, "upload": {
                        "url": "https://127.0.0.1:%d/v1/local-upload" % port,
                        "fields": {"key": "letters/%d" % i}, "file_field": "file", "max_bytes": 52428800}}
                        for i in range(len(body["attachments"]))]})
            if self.path == "/v1/messages/complete":
                return self.answer(200, {"message_id": MID, "state": "new"})
            return self.answer(200, {"ok": True})

    service = LoopbackService(folder, Handler)
    state["port"] = service.port
    service.start()
    print(json.dumps({"port": service.port, "ca": service.ca}), flush=True)
    sys.stdin.read()
    service.stop()


if __name__ == "__main__":
    main()
