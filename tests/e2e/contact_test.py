"""Writing to the makers from inside the application: the contact routes of
the real engine against the makers' contact service played on 127.0.0.1
over HTTPS with a certificate of the test's own authority."""
import base64
import http.client
import http.server
import json
import os
import stat
import time
import unittest
import uuid

from harness import ProjectEngineTestCase
from loopbacktls import LoopbackService

MID = "QXM-ABCD-EFGH-JKMN-PQRS"
REPLY_TOKEN = "e" * 64
COMPLETE_TOKEN = "c" * 64
PNG = b"\x89PNG\r\n\x1a\n" + b"tiny-picture"


def multipart(meta, files, meta_raw=None, without_meta=False):
    """A multipart/form-data body: the `meta` field, then `file` parts."""
    boundary = "----contact" + uuid.uuid4().hex
    out = b""
    text = meta_raw if meta_raw is not None else json.dumps(meta)
    if not without_meta:
        out += ("--%s\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n%s\r\n" % (boundary, text)).encode()
    for name, data in files:
        out += ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n" % (boundary, name)).encode() + data + b"\r\n"
    out += ("--%s--\r\n" % boundary).encode()
    return out, "multipart/form-data; boundary=" + boundary


class MockContactService:
    """Init, the direct upload, complete, and the replies of one letter: a
    plain one and an HTML one with an image."""

    def __init__(self, folder):
        self.requests = []
        self.uploaded = []
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, status, body=None, content_type="application/json", raw=None):
                data = raw if raw is not None else (json.dumps(body).encode() if body is not None else b"")
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                service.requests.append((self.path, dict(self.headers), b""))
                if self.headers.get("Authorization") != "Bearer " + REPLY_TOKEN:
                    return self.answer(401, {"ok": False, "code": "unauthorized"})
                if self.path == "/v1/messages/%s/replies" % MID:
                    return self.answer(200, {"message_id": MID, "state": "replied", "replies": [
                        {"id": "r_plain", "created_at": "2026-12-20T08:00:00Z", "body": "Thanks, fixed in 1.2."},
                        {"id": "r_html", "created_at": "2026-12-21T08:00:00Z", "body": "See the picture",
                         "html": "<p>See</p><img src=\"asset:0\" alt=\"shot\"><script>alert(1)</script>",
                         "assets": [{"n": 0, "content_type": "image/png", "size": len(PNG)}]}]})
                if self.path == "/v1/messages/%s/replies/r_html/assets/0" % MID:
                    return self.answer(200, raw=PNG, content_type="image/png")
                return self.answer(404, {"ok": False, "code": "not_found"})

            def do_POST(self):
                raw = self.rfile.read(int(self.headers["Content-Length"]))
                service.requests.append((self.path, dict(self.headers), raw))
                if self.path == "/v1/messages/init":
                    body = json.loads(raw)
                    return self.answer(201, {
                        "message_id": MID, "reply_token": REPLY_TOKEN, "complete_token": COMPLETE_TOKEN,
                        "attachments": [{"index": i, "upload": {
                            "url": "https://127.0.0.1:%d/v1/local-upload" % service.port,
                            "fields": {"key": "letters/%d" % i}, "file_field": "file", "max_bytes": 52428800}}
                            for i in range(len(body["attachments"]))]})
                if self.path == "/v1/local-upload":
                    service.uploaded.append(raw)
                    return self.answer(204)
                if self.path == "/v1/messages/complete":
                    return self.answer(200, {"message_id": MID, "state": "new"})
                return self.answer(200, {"ok": True})

        self.tls = LoopbackService(folder, Handler)
        self.ca, self.port = self.tls.ca, self.tls.port
        self.tls.start()

    def paths(self):
        return [p for p, _, _ in self.requests]

    def stop(self):
        self.tls.stop()


class ContactCase(ProjectEngineTestCase):
    def send_form(self, body, content_type, chunked=False):
        conn = http.client.HTTPConnection("127.0.0.1", self.engine.port, timeout=120)
        headers = {"Host": "127.0.0.1:%d" % self.engine.port, "Cookie": self.jar, "Content-Type": content_type}
        if chunked:
            headers["Transfer-Encoding"] = "chunked"
            conn.request("POST", "/api/contact/send", body=iter([body]), headers=headers, encode_chunked=True)
        else:
            conn.request("POST", "/api/contact/send", body=body, headers=headers)
        resp = conn.getresponse()
        data = json.loads(resp.read())
        conn.close()
        self.assertEqual(resp.getheader("Cache-Control"), "no-store")
        return resp.status, data

    def thread_names(self):
        task = "/proc/%d/task" % self.engine.proc.pid
        names = []
        for t in os.listdir(task):
            try:
                with open(os.path.join(task, t, "comm")) as f:
                    names.append(f.read().strip())
            except OSError:
                pass
        return names


class LettersAndReplies(ContactCase):
    def before_engine(self):
        folder = os.path.join(self.root, "service")
        os.makedirs(folder)
        self.service = MockContactService(folder)
        self.addCleanup(self.service.stop)
        self.env["SSL_CERT_FILE"] = self.service.ca
        self.env["QUORVEL_CONTACT_ENDPOINT"] = "https://127.0.0.1:%d" % self.service.port
        self.env["QUORVEL_DIAG_DEV_LOOPBACK"] = "1"
        self.env.pop("QUORVEL_NO_CONTACT", None)

    def test_a_letter_is_sent_its_replies_fetched_read_and_forgotten(self):
        status, cap = self.call("GET", "/api/contact")
        self.assertEqual(status, 200)
        self.assertEqual({k: cap[k] for k in ("enabled", "subject_max", "body_max", "email_max", "max_attachments",
                                              "max_total_bytes", "unread", "retention_days")},
                         {"enabled": True, "subject_max": 120, "body_max": 5000, "email_max": 254,
                          "max_attachments": 5, "max_total_bytes": 52428800, "unread": 0, "retention_days": 365})
        self.assertIn("@", cap["recipient"])
        # The poller runs from the start, and has nothing to ask about yet.
        self.assertIn("quorvel-contact", self.thread_names())

        refusals = [
            (multipart({"body": " \n "}, []), 422, "contact_body_required"),
            (multipart({"body": "hi"}, [("n%d.txt" % i, b"x") for i in range(6)]), 422, "contact_attachments_limit"),
            (multipart(None, [], meta_raw='["body"]'), 400, "contact_meta_invalid"),
            (multipart(None, [], meta_raw="not json"), 400, "contact_meta_invalid"),
            (multipart(None, [("a.txt", b"x")], without_meta=True), 400, "contact_meta_invalid"),
            (multipart({"body": "hi"}, [("shot.png", b"GIF89a not a png")]), 422, "contact_attachment_mismatch"),
        ]
        for (body, ctype), code, name in refusals:
            self.assertEqual(self.send_form(body, ctype), (code, {"error": name[len("contact_"):], "code": name}))
        body, ctype = multipart({"body": "hi"}, [])
        self.assertEqual(self.send_form(body, ctype, chunked=True),
                         (413, {"error": "attachments_too_large", "code": "contact_attachments_too_large"}))
        self.assertEqual(self.service.requests, [])

        body, ctype = multipart({"subject": "Axis labels", "body": "The labels overlap.", "locale": "en-US"},
                                [("C:\\shots\\panel.png", PNG)])
        status, state = self.send_form(body, ctype)
        self.assertEqual(status, 202, state)
        self.assertEqual(state["state"], "sending")
        deadline = time.monotonic() + 120
        while state["state"] in ("sending", "cancelling") and time.monotonic() < deadline:
            time.sleep(0.05)
            _, state = self.call("GET", "/api/contact/status")
        self.assertEqual(state["state"], "done", state)
        self.assertEqual((state["message_id"], state["route"], state["inbox_saved"]), (MID, "global", True))
        self.assertEqual(self.service.paths(), ["/v1/messages/init", "/v1/local-upload", "/v1/messages/complete"])
        init = json.loads(self.service.requests[0][2])
        self.assertEqual(init["attachments"], [{"name": "panel.png", "content_type": "image/png", "size": len(PNG)}])
        self.assertEqual(self.service.requests[0][1]["User-Agent"], "Quorvel-contact-client/1")
        self.assertIn(b'filename="attachment.png"\r\nContent-Type: image/png\r\n\r\n' + PNG, self.service.uploaded[0])
        self.assertNotIn(REPLY_TOKEN, json.dumps(state))
        inbox = os.path.join(self.data_dir, "contact_messages.json")
        self.assertEqual(stat.S_IMODE(os.stat(inbox).st_mode), 0o600)

        status, listed = self.call("GET", "/api/contact/messages")
        self.assertEqual(status, 200)
        self.assertEqual([m["message_id"] for m in listed["messages"]], [MID])
        self.assertEqual(listed["messages"][0]["attachment_names"], ["panel.png"])
        self.assertNotIn(REPLY_TOKEN, json.dumps(listed))

        self.assertEqual(self.call("POST", "/api/contact/refresh"), (200, {"polled": 1, "unread": 2}))
        self.assertEqual(self.call("POST", "/api/contact/refresh"),
                         (200, {"polled": 0, "throttled": True, "unread": 2}))
        asked = [p for p in self.service.paths() if p.startswith("/v1/messages/" + MID)]
        self.assertEqual(asked, ["/v1/messages/%s/replies" % MID, "/v1/messages/%s/replies/r_html/assets/0" % MID])

        status, doc = self.call("GET", "/api/contact/replies/%s/r_html/doc" % MID)
        self.assertEqual(status, 200, doc)
        self.assertTrue(doc["doc"].startswith("<!doctype html>"))
        self.assertIn("default-src 'none'; img-src data:", doc["doc"])
        self.assertIn('src="data:image/png;base64,%s"' % base64.b64encode(PNG).decode(), doc["doc"])
        self.assertEqual(self.call("GET", "/api/contact/replies/%s/r_plain/doc" % MID),
                         (404, {"error": "not_found", "code": "contact_not_found"}))

        self.assertEqual(self.call("POST", "/api/contact/messages/%s/read" % MID), (200, {"unread": 0}))
        self.assertEqual(self.call("DELETE", "/api/contact/messages/%s" % MID), (200, {"unread": 0}))
        self.assertEqual(self.call("GET", "/api/contact/messages"), (200, {"messages": [], "unread": 0}))
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "contact_assets", MID)))
        with open(os.path.join(self.data_dir, "cache", "diagnostics.log"), encoding="utf-8") as f:
            log = f.read()
        self.assertIn("联系作者: 阶段=complete 结果=ok", log)
        for secret in (REPLY_TOKEN, COMPLETE_TOKEN, "labels overlap", "local-upload"):
            self.assertNotIn(secret, log)


class ContactSwitchedOff(ContactCase):
    def before_engine(self):
        self.env["QUORVEL_NO_CONTACT"] = "1"
        self.env["QUORVEL_CONTACT_ENDPOINT"] = "https://127.0.0.1:9"
        self.env["QUORVEL_DIAG_DEV_LOOPBACK"] = "1"

    def test_only_the_local_routes_answer(self):
        self.assertEqual(self.call("GET", "/api/contact"), (200, {"enabled": False}))
        off = (404, {"error": "disabled", "code": "contact_disabled"})
        for method, path in (("GET", "/api/contact/status"), ("GET", "/api/contact/messages"),
                             ("POST", "/api/contact/refresh"), ("GET", "/api/contact/replies/%s/r_1/doc" % MID)):
            self.assertEqual(self.call(method, path), off, path)
        body, ctype = multipart({"body": "hi"}, [])
        self.assertEqual(self.send_form(body, ctype), off)
        self.assertEqual(self.call("POST", "/api/contact/cancel"), (200, {"state": "idle", "gen": 0}))
        self.assertEqual(self.call("POST", "/api/contact/dismiss"), (200, {"state": "idle", "gen": 0}))
        self.assertEqual(self.call("POST", "/api/contact/messages/%s/read" % MID), (200, {"unread": 0}))
        self.assertEqual(self.call("DELETE", "/api/contact/messages/%s" % MID), (200, {"unread": 0}))
        self.assertNotIn("quorvel-contact", self.thread_names())


if __name__ == "__main__":
    unittest.main()
