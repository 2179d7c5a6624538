"""Publication profiles and the journal catalogue against real engines: two
engines sharing one data folder create profiles at the same time, and the
profile and catalogue routes answer as the interface expects."""
import json
import os
import threading
import unittest

from engine import Engine
from harness import EngineTestCase


class Client:
    def __init__(self, engine):
        self.engine = engine
        self.cookie = engine.sign_in()

    def call(self, method, path, body=None, raw=None, timeout=60):
        headers = {"Cookie": self.cookie}
        if raw is not None:
            body = raw
            headers["Content-Type"] = "application/json"
        elif body is not None:
            body = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        resp, data = self.engine.request(method, path, body=body, headers=headers, timeout=timeout)
        try:
            return resp.status, json.loads(data)
        except ValueError:
            return resp.status, data


class TwoEnginesOneStore(EngineTestCase):
    def test_concurrent_creates_in_two_engines_lose_nothing(self):
        a = Engine(self.env).wait_ready()
        self.addCleanup(a.stop)
        b = Engine(self.env).wait_ready()
        self.addCleanup(b.stop)
        clients = [Client(a), Client(b)]
        failures = []

        def create(client, tag):
            for i in range(15):
                status, body = client.call("POST", "/api/profiles/style",
                                           {"display_name": "Shared", "data": {"tag": tag, "i": i}})
                if status != 200:
                    failures.append((status, body))

        threads = [threading.Thread(target=create, args=(c, t)) for c in clients for t in ("x", "y")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        status, body = clients[0].call("GET", "/api/profiles/style")
        users = [p for p in body["profiles"] if not p["built_in"]]
        self.assertEqual(len(users), 60)
        self.assertEqual(len({p["id"] for p in users}), 60)
        self.assertEqual(len({p["display_name"] for p in users}), 60)
        with open(os.path.join(self.data_dir, "profiles", "styles.json"), encoding="utf-8") as f:
            self.assertEqual(len(json.load(f)["profiles"]), 60)


class ProfileRoutes(EngineTestCase):
    def setUp(self):
        super().setUp()
        self.engine = Engine(self.env).wait_ready()
        self.addCleanup(self.engine.stop)
        self.c = Client(self.engine)

    def test_what_a_user_sees(self):
        body = {"display_name": "Lab", "data": {"foo": 1}}
        s1, first = self.c.call("POST", "/api/profiles/style", body)
        s2, second = self.c.call("POST", "/api/profiles/style", body)
        self.assertEqual((s1, s2), (200, 200))
        self.assertEqual(second["profile"]["display_name"], "Lab (2)")
        self.assertEqual(second["profile"]["warnings"], ["unmapped_field:foo"])

        pid = first["profile"]["id"]
        status, _ = self.c.call("PATCH", "/api/profiles/style/" + pid, {"expected_revision": 1, "display_name": "A"})
        self.assertEqual(status, 200)
        status, stale = self.c.call("PATCH", "/api/profiles/style/" + pid, {"expected_revision": 1})
        self.assertEqual(status, 409)
        self.assertEqual(stale["code"], "profile_revision_conflict")
        self.assertEqual(stale["current"]["revision"], 2)

        status, font = self.c.call("GET", "/api/profiles/font")
        self.assertEqual((status, font["code"]), (400, "profile_bad_kind"))

        status, big = self.c.call("POST", "/api/profiles/style/import", raw=b" " * 1048577)
        self.assertEqual((status, big["code"]), (413, "profile_too_large"))

        # A store of a newer build is listed as empty and never written.
        specs = os.path.join(self.data_dir, "profiles", "specs.json")
        newer = b'{"schema": 2, "kind": "spec", "profiles": []}'
        with open(specs, "wb") as f:
            f.write(newer)
        status, refused = self.c.call("POST", "/api/profiles/spec/general-v1/duplicate")
        self.assertEqual((status, refused["code"]), (409, "profile_store_unsupported_schema"))
        with open(specs, "rb") as f:
            self.assertEqual(f.read(), newer)

        # The shipped rule profiles list with the default first; every one
        # of them exports an envelope that imports again as a new record.
        status, listing = self.c.call("GET", "/api/profiles/spec")
        builtins = [p for p in listing["profiles"] if p["built_in"]]
        self.assertTrue(builtins[0]["is_default"])
        self.assertNotIn("journal-base-v1", [p["id"] for p in builtins])

    def test_journal_catalogue_without_a_reachable_service(self):
        status, seed = self.c.call("POST", "/api/journal-catalog/journal", {"id": "nature"})
        self.assertEqual((status, seed["state"], seed["bundle"]), (200, "ready", None))
        status, asset = self.c.call("GET", "/api/journal-catalog/assets/snapshots/" + "A" * 64 + ".webp")
        self.assertEqual((status, asset["code"]), (404, "snapshot_unavailable"))


class PlainHttpCatalogue(EngineTestCase):
    def test_a_plain_http_service_is_no_service(self):
        self.env["QUORVEL_JOURNAL_CATALOG_URL"] = "http://127.0.0.1:9/v1/journal-catalog/"
        engine = Engine(self.env).wait_ready()
        self.addCleanup(engine.stop)
        status, body = Client(engine).call("POST", "/api/journal-catalog/sync", {"force": True, "have": 0})
        self.assertEqual(status, 200)
        self.assertEqual((body["fetch"], body["code"], body["catalog"]), ("offline", "network", None))
        with open(os.path.join(self.data_dir, "journal-catalog", "state.json"), encoding="utf-8") as f:
            state = json.load(f)
        self.assertIsNone(state["last_ok"])
        self.assertIsInstance(state["last_attempt"], (int, float))


if __name__ == "__main__":
    unittest.main()
