"""The distribution service's redistributables: the registry at
"/redist/info.json" (its "?t=" query ignored) and each payload at
"/redist/<name>/<command>", served as static files with ranges.

    service.redist.publish({"tool": {"fullName": "A tool", "command": "tool.zip", ...}})
    service.redist.payload("tool", "tool.zip", b"...")
    service.redist.requests("tool/tool.zip")   # how often it was fetched

The registry can also be broken: `service.redist.publish_raw(b"not json")`
or `service.fault("/redist/info.json", status=404)`.
"""

import json


class RedistState:
    def __init__(self, service):
        self.service = service

    def publish(self, entries):
        return self.publish_raw(json.dumps({"entries": entries}).encode())

    def publish_raw(self, data):
        return self.service.put("/redist/info.json", data)

    def payload(self, name, command, data):
        return self.service.put(f"/redist/{name}/{command}", data, goog_hash=True)

    def requests(self, rel):
        return [r for r in self.service.requests if r.path == "/redist/" + rel and r.method == "GET"]


def install(service):
    service.redist = RedistState(service)
