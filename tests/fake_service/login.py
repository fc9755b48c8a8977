"""The service's login page, as the browser login meets it.

    service.login.issue = "key-1"   # the key /user/oauth hands out

GET /user/oauth sends the browser on to its "redirect_uri" with the key in
the fragment, as the real page does once the user has signed in. The key
check (/quarn/status) is the API's route (api.py: `service.api.keys`,
`service.api.status_success`). The update channel's "LATEST" file needs no
route: tests put it as a static file under "/tazel/vestoriacli/<channel>/".
"""

import urllib.parse


class LoginState:
    def __init__(self):
        self.issue = ""


def _oauth_page(h, match, req):
    state = h.server.fake.login
    redirect = req.query.get("redirect_uri", [""])[0]
    if not redirect or not state.issue:
        h.send(400, b"bad login request\n", {"Content-Type": "text/plain"})
        return
    h.send(302, b"", {"Location": redirect + "#" + urllib.parse.quote(state.issue, safe="")})


def install(service):
    service.login = LoginState()
    service.add_route("GET", r"^/user/oauth$", _oauth_page)
