// Drives the server at argv[2] as user argv[3] with password argv[4] through every method
// the server offers, with the published client library as a Subsonic app uses it (salted
// token, f=json, form-encoded queries; with argv[5] "post" every parameter goes in a form
// post's body instead), and prints one JSON summary for the test to check.
import SubsonicAPI from "subsonic-api";

const [url, username, password, mode] = process.argv.slice(2);
let range = null;
const api = new SubsonicAPI({
  url,
  auth: { username, password },
  post: mode === "post",
  fetch: (target, init = {}) =>
    fetch(target, range ? { ...init, headers: { ...(init.headers ?? {}), Range: range } } : init),
});

const bytes = async (response) => ({
  status: response.status,
  type: response.headers.get("content-type"),
  range: response.headers.get("content-range"),
  length: (await response.arrayBuffer()).byteLength,
});
// A method answer, or a throw naming the method and the whole failed envelope.
const call = async (method, args) => {
  const r = await api[method](args);
  if (r.status !== "ok") throw new Error(`${method}: ${JSON.stringify(r)}`);
  return r;
};
const titles = (songs) => (songs ?? []).map((s) => s.title).sort();

const out = {};
out.extensions = (await call("getOpenSubsonicExtensions")).openSubsonicExtensions;
out.ping = (await call("ping")).status;
out.license = (await call("getLicense")).license;
out.folders = (await call("getMusicFolders")).musicFolders;
const artists = (await call("getArtists")).artists;
out.index = artists.index.map((i) => [i.name, i.artist.map((a) => a.name)]);
const indexes = (await call("getIndexes")).indexes;
out.indexesSame = JSON.stringify(indexes.index) === JSON.stringify(artists.index) &&
  indexes.ignoredArticles === artists.ignoredArticles && Number.isInteger(indexes.lastModified);
const nova = artists.index.flatMap((i) => i.artist).find((a) => a.name === "Nova");
const artist = (await call("getArtist", { id: nova.id })).artist;
out.albums = artist.album.map((a) => [a.name, a.songCount]);
const album = (await call("getAlbum", { id: artist.album[0].id })).album;
out.albumSongs = titles(album.song);
const first = album.song.find((s) => s.title === "Erstes Lied");
const song = (await call("getSong", { id: first.id })).song;
out.song = { title: song.title, artist: song.artist, album: song.album, track: song.track, year: song.year,
             members: Object.keys(song).length };
out.search3 = titles((await call("search3", { query: "Blue Moon", songCount: 10 })).searchResult3.song);
out.search2 = titles((await call("search2", { query: "Nova" })).searchResult2.song);
const every = (await call("search3", { query: "", songCount: 50 })).searchResult3.song;
out.covers = every.map((s) => [s.title, "coverArt" in s]).sort();
out.untagged = Object.keys(every.find((s) => s.path.endsWith("untagged.flac"))).sort();
out.playlists = (await call("getPlaylists")).playlists;
out.cover = await bytes(await api.getCoverArt({ id: first.id }));
out.albumCover = await bytes(await api.getCoverArt({ id: album.coverArt }));
out.artistCover = await bytes(await api.getCoverArt({ id: artist.coverArt }));
const saved = await api.download({ id: first.id });
out.disposition = saved.headers.get("content-disposition");
await saved.arrayBuffer();
out.stream = await bytes(await api.stream({ id: first.id }));
range = "bytes=0-3";
out.downloadRange = await bytes(await api.download({ id: first.id }));
out.streamRange = await bytes(await api.stream({ id: first.id }));
range = null;
const missing = await api.getSong({ id: "dHJhY2s6L25vd2hlcmUuZmxhYw" });
out.missing = missing.error;
console.log(JSON.stringify(out));
