"""Reads the server at argv[1] (user argv[2], password argv[3]) as an XML-only Subsonic
client does: no "f" in the query, so the protocol's default form, parsed strictly with
xml.etree; prints one JSON summary for the test to check."""
import hashlib
import json
import sys
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

url, user, password = sys.argv[1:4]
NS = "{http://subsonic.org/restapi}"


def get(method, **params):
    salt = "c0ffee"
    token = hashlib.md5((password + salt).encode()).hexdigest()
    query = urllib.parse.urlencode({"u": user, "t": token, "s": salt, "v": "1.13.0", "c": "xmltest", **params})
    with urllib.request.urlopen(f"{url}/rest/{method}.view?{query}", timeout=30) as r:
        return r.headers.get("Content-Type"), r.read()


def call(method, **params):
    ctype, body = get(method, **params)
    root = ET.fromstring(body)
    assert root.tag == NS + "subsonic-response", root.tag
    return ctype, root


def child(node, name):
    found = node.find(NS + name)
    assert found is not None, f"no <{name}> in <{node.tag}>"
    return found


out = {}
ctype, root = call("ping")
out["ping"] = {"type": ctype, "status": root.get("status"), "version": root.get("version")}
_, root = call("getArtists")
index = child(root, "artists").findall(NS + "index")
out["index"] = [[i.get("name"), [a.get("name") for a in i.findall(NS + "artist")]] for i in index]
nova = next(a for i in index for a in i.findall(NS + "artist") if a.get("name") == "Nova")
artist = child(call("getArtist", id=nova.get("id"))[1], "artist")
out["artistCover"] = artist.get("coverArt") is not None
albums = artist.findall(NS + "album")
out["albums"] = [[a.get("name"), a.get("songCount"), a.get("coverArt") is not None] for a in albums]
album = child(call("getAlbum", id=albums[0].get("id"))[1], "album")
songs = album.findall(NS + "song")
out["songs"] = sorted(s.get("title") for s in songs)
first = child(call("getSong", id=songs[0].get("id"))[1], "song")
out["song"] = dict(first.attrib)
ctype, picture = get("getCoverArt", id=first.get("coverArt"))
out["cover"] = {"type": ctype, "length": len(picture)}
found = child(call("search3", query="untagged")[1], "searchResult3").findall(NS + "song")
out["untagged"] = dict(found[0].attrib) if found else None
_, root = call("getSong", id="dHJhY2s6L25vd2hlcmUuZmxhYw")
out["missing"] = {"status": root.get("status"), **child(root, "error").attrib}
print(json.dumps(out))
