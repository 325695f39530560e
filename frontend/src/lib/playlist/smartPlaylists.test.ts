// The smart playlist editor's working copy and actions, with the back end answering from a
// table.
import { describe, expect, it } from 'vitest';
import { settle, useFakeBridge } from '$lib/shared/testing/fakeBridge';
import type { RuleCond } from '$lib/playlist/smartPlaylists';

const bridge = useFakeBridge();

async function editor() {
	const { SmartPlaylistEditorState } = await import('$lib/playlist/smartPlaylistEditor.svelte');
	return new SmartPlaylistEditorState();
}

describe('smart playlist rules', () => {
	it('offers 13 fields, operators by type and seven orders', async () => {
		const { FIELDS, ORDERS, operatorsFor } = await import('$lib/playlist/smartPlaylists');
		expect(FIELDS).toHaveLength(13);
		expect(ORDERS.map((o) => o.value)).toEqual(['random', 'rating', 'play_count', 'last_played', 'recently_added', 'recently_rated', 'title']);
		expect.soft(operatorsFor('duration').map((o) => o.label)).toEqual(['=', '≠', '>', '<', '≥', '≤']);
		expect.soft(operatorsFor('artist').map((o) => o.value)).toEqual(['contains', '=', '!=']);
		expect.soft(operatorsFor('no_such_field').map((o) => o.value)).toEqual(['contains', '=', '!=']);
		expect.soft(operatorsFor('tag').map((o) => o.value)).toEqual(['has', '!has']);
		expect.soft(operatorsFor('ai_lyrics_language').map((o) => o.value)).toEqual(['=', '!=']);
	});

	it('starts with the default copy, switches field types and never empties the group', async () => {
		const ed = await editor();
		expect(ed.sp).toEqual({
			id: null,
			name: '',
			rules: { kind: 'group', op: 'AND', children: [{ kind: 'cond', field: 'rating', op: '>=', value: 4 }] },
			limit_n: 50,
			order_by: 'random',
			created_at: null,
			updated_at: null
		});
		ed.changeField(0, 'tag');
		expect(ed.group!.children[0]).toEqual({ kind: 'cond', field: 'tag', op: 'has', value: '' });
		ed.changeField(0, 'total_play_time');
		expect(ed.group!.children[0]).toEqual({ kind: 'cond', field: 'total_play_time', op: '=', value: 0 });
		ed.addOrGroup();
		ed.removeChild(0);
		ed.removeChild(0);
		expect(ed.group!.children).toEqual([{ kind: 'cond', field: 'rating', op: '>=', value: 4 }]);
		ed.setLimit('');
		expect(ed.sp.limit_n).toBeNull();
		ed.setLimit('20000');
		expect(ed.sp.limit_n).toBe(10000);
	});

	// The limit's field shows what was made of what was typed: a 0 left standing while the
	// playlist took 1 track, or 10001 beside a playlist of 10000, read as the limit in force.
	it.each([
		['0', 1, '1'],
		['10000', 10000, '10000'],
		['10001', 10000, '10000'],
		['50.6', 51, '51'],
		['', null, ''],
		['abc', null, '']
	])('a limit typed as %j is kept as %j and shown as %j', async (typed, kept, shown) => {
		const ed = await editor();
		// Twice: the second time the kept limit does not change, and the field is not drawn anew.
		for (let i = 0; i < 2; i++) expect(ed.setLimit(typed)).toBe(shown);
		expect(ed.sp.limit_n).toBe(kept);
	});
});

describe('smart playlist editor', () => {
	it('keeps one id over two saves and reloads the list after each', async () => {
		const ed = await editor();
		bridge.on('smart_playlist_save', () => 7);
		bridge.on('smart_playlist_list', () => []);
		await ed.save();
		expect(ed.status).toBe('Bitte zuerst einen Namen vergeben.');
		ed.sp.name = 'Top';
		await ed.save();
		await ed.save();
		const saves = bridge.callsOf('smart_playlist_save').map((a) => (a.sp as { id: number | null }).id);
		expect(saves).toEqual([null, 7]);
		expect(ed.status).toBe('Gespeichert (#7).');
		expect(bridge.callsOf('smart_playlist_list')).toHaveLength(2);
	});

	it('saves a name pasted with blanks around it without them, so it stays the playlist of that name', async () => {
		const ed = await editor();
		bridge.on('smart_playlist_save', () => 3);
		bridge.on('smart_playlist_list', () => []);
		ed.sp.name = ' Workout\t';
		await ed.save();
		expect(bridge.callsOf('smart_playlist_save').map((a) => (a.sp as { name: string }).name)).toEqual(['Workout']);
		expect(ed.sp.name).toBe('Workout');
	});

	it('an answer that comes after another working copy was opened does not land on it', async () => {
		const ed = await editor();
		bridge.on('smart_playlist_list', () => []);
		let answer: (v: unknown) => void = () => {};
		const later = () => new Promise((r) => (answer = r));
		bridge.on('smart_playlist_save', later);
		bridge.on('smart_playlist_evaluate', later);
		const ruleOf = (n: number) => JSON.stringify({ kind: 'group', op: 'AND', children: [{ kind: 'cond', field: 'play_count', op: '>', value: n }] });

		// A save still running while the user starts a new one: the new copy must not take the id.
		ed.sp.name = 'Morgens';
		const saving = ed.save();
		ed.startNew();
		ed.sp.name = 'Abends';
		answer(7);
		await saving;
		expect(ed.sp.id).toBeNull();
		bridge.on('smart_playlist_save', () => 8);
		await ed.save();
		expect((bridge.callsOf('smart_playlist_save')[1].sp as { id: number | null; name: string })).toMatchObject({ id: null, name: 'Abends' });

		// A preview of the copy left is not shown for the one opened.
		const previewing = ed.runPreview();
		ed.open({ id: 3, name: 'Oft', rules_json: ruleOf(10), limit_n: 20, order_by: 'play_count', created_at: null, updated_at: null });
		answer([{ path: '/m/ü.mp3', title: 'Ü', artist: null, album: null, duration: 1, rating: 0, play_count: 0 }]);
		await previewing;
		expect([ed.preview.length, ed.status, ed.previewing]).toEqual([0, '', false]);
	});

	it('shows no preview answer for rules, order or limit changed while it was asked for', async () => {
		const ed = await editor();
		let answer: (v: unknown) => void = () => {};
		bridge.on('smart_playlist_evaluate', () => new Promise((r) => (answer = r)));
		const row = { path: '/m/a.mp3', title: 'A', artist: null, album: null, duration: 1, rating: 4, play_count: 0 };
		const edits: [string, (ed: Awaited<ReturnType<typeof editor>>) => void][] = [
			['value', (ed) => ed.setValue(ed.group!.children[0] as RuleCond, '5')],
			['field', (ed) => ed.changeField(0, 'play_count')],
			['rule added', (ed) => ed.addCondition()],
			['order', (ed) => (ed.sp.order_by = 'rating')],
			['limit', (ed) => ed.setLimit('10')]
		];
		for (const [what, edit] of edits) {
			ed.startNew();
			const previewing = ed.runPreview();
			edit(ed);
			answer([row]);
			await previewing;
			expect([what, ed.preview.length, ed.status, ed.previewing]).toEqual([what, 0, '', false]);
		}
		// The name is no part of what is selected.
		const previewing = ed.runPreview();
		ed.sp.name = 'Neu';
		answer([row]);
		await previewing;
		expect([ed.preview.length, ed.status]).toEqual([1, '1 Track gefunden.']);
	});

	it('saves a working copy whose playlist a paired device deleted meanwhile anew, with its edits', async () => {
		const ed = await editor();
		const entry = { id: 3, name: 'Oft', rules_json: '{"kind":"group","op":"AND","children":[]}', limit_n: 20, order_by: 'play_count', created_at: null, updated_at: null };
		let saved = [entry];
		bridge.on('smart_playlist_list', () => saved);
		bridge.on('smart_playlist_save', () => 11);
		await ed.loadList();
		ed.open(entry);
		ed.setLimit('30');
		// A list without another playlist leaves the id alone.
		saved = [entry, { ...entry, id: 4, name: 'Anders' }];
		await ed.loadList();
		expect(ed.sp.id).toBe(3);
		saved = [];
		await ed.loadList();
		await ed.save();
		expect(bridge.callsOf('smart_playlist_save').map((a) => a.sp)).toMatchObject([{ id: null, name: 'Oft', limit_n: 30, order_by: 'play_count' }]);
		expect([ed.sp.id, ed.status]).toEqual([11, 'Gespeichert (#11).']);
	});

	it('keeps the edits of a playlist another window deleted: the failed save finds it gone, and the next stores it anew', async () => {
		// Two windows over one store: what the back end holds, answered to both.
		type Row = { id: number; name: string; rules_json: string; limit_n: number | null; order_by: string; created_at: null; updated_at: null };
		let rows: Row[] = [{ id: 5, name: 'Laufen', rules_json: '{"kind":"group","op":"AND","children":[]}', limit_n: 20, order_by: 'rating', created_at: null, updated_at: null }];
		let next = 6;
		bridge.on('smart_playlist_list', () => rows);
		bridge.on('smart_playlist_delete', (a) => void (rows = rows.filter((r) => r.id !== a.id)));
		bridge.on('smart_playlist_save', (a) => {
			const sp = a.sp as { id: number | null; name: string; limit_n: number | null; order_by: string; rules: unknown };
			const row = { id: sp.id ?? next++, name: sp.name, rules_json: JSON.stringify(sp.rules), limit_n: sp.limit_n, order_by: sp.order_by, created_at: null, updated_at: null };
			if (sp.id !== null && !rows.some((r) => r.id === sp.id)) throw `Update fehlgeschlagen: no smart playlist with id ${sp.id}`;
			rows = [...rows.filter((r) => r.id !== row.id), row];
			return row.id;
		});
		const { confirmRequest, resolveConfirm } = await import('$lib/shared/confirm');
		const stop = confirmRequest.subscribe((q) => q && queueMicrotask(() => resolveConfirm(true)));
		const [a, b] = [await editor(), await editor()];
		await Promise.all([a.loadList(), b.loadList()]);
		a.open(a.saved[0]);
		b.open(b.saved[0]);
		b.setLimit('40');
		await a.remove(a.saved[0]);
		await b.save();
		expect(b.status).toBe('Speichern fehlgeschlagen: Update fehlgeschlagen: no smart playlist with id 5');
		expect([b.saved, b.sp.limit_n]).toEqual([[], 40]);
		await b.save();
		expect([b.status, rows.map((r) => [r.id, r.name, r.limit_n])]).toEqual(['Gespeichert (#6).', [[6, 'Laufen', 40]]]);
		stop();
	});

	it('asks before a new copy takes the place of a saved playlist of its name, and keeps that one when declined', async () => {
		const ed = await editor();
		const { confirmRequest, resolveConfirm } = await import('$lib/shared/confirm');
		let answer = false;
		const asked: string[] = [];
		const stop = confirmRequest.subscribe((q) => {
			if (!q) return;
			asked.push(`${q.title}|${q.confirmLabel}|${q.message}`);
			queueMicrotask(() => resolveConfirm(answer));
		});
		bridge.on('smart_playlist_list', () => [{ id: 5, name: 'Favoriten', rules_json: '{"kind":"group","op":"AND","children":[]}', limit_n: null, order_by: 'rating', created_at: null, updated_at: null }]);
		bridge.on('smart_playlist_save', () => 5);
		await ed.loadList();
		ed.sp.name = 'Andere';
		await ed.save();
		expect(asked).toEqual([]);
		ed.startNew();
		ed.sp.name = 'Favoriten ';
		await ed.save();
		expect(asked).toEqual(['Smart Playlist ersetzen|Ersetzen|Eine Smart Playlist „Favoriten“ gibt es schon. Durch diese ersetzen?']);
		expect(bridge.callsOf('smart_playlist_save')).toHaveLength(1);
		expect(ed.sp.id).toBeNull();
		answer = true;
		await ed.save();
		expect(bridge.callsOf('smart_playlist_save').map((a) => (a.sp as { name: string }).name)).toEqual(['Andere', 'Favoriten']);
		expect([ed.sp.id, ed.status]).toEqual([5, 'Gespeichert (#5).']);
		// The playlist itself, opened and saved again, is not asked about.
		ed.open((await ed.loadList(), ed.saved[0]));
		await ed.save();
		expect(asked).toHaveLength(2);
		stop();
	});

	it('opens a tree stored as arrays of kind and fields, at any level, as the tree it is', async () => {
		const ed = await editor();
		const rules_json = JSON.stringify(['group', 'AND', [['cond', 'rating', '>=', 4], ['group', 'OR', [['cond', 'tag', 'has', 'x']]], { kind: 'group', op: 'OR', children: [['cond', 'title', 'contains', 'a']] }]]);
		ed.open({ id: 2, name: 'Alt', rules_json, limit_n: null, order_by: 'rating', created_at: null, updated_at: null });
		expect(ed.status).toBe('');
		expect(ed.sp.rules).toEqual({
			kind: 'group',
			op: 'AND',
			children: [
				{ kind: 'cond', field: 'rating', op: '>=', value: 4 },
				{ kind: 'group', op: 'OR', children: [{ kind: 'cond', field: 'tag', op: 'has', value: 'x' }] },
				{ kind: 'group', op: 'OR', children: [{ kind: 'cond', field: 'title', op: 'contains', value: 'a' }] }
			]
		});
		expect(ed.group?.children).toHaveLength(3);
		ed.addCondition();
		expect(ed.group?.children).toHaveLength(4);
		// What is no node in either form is handed on unchanged.
		ed.open({ id: 3, name: 'Kaputt', rules_json: '["both", 1]', limit_n: null, order_by: 'rating', created_at: null, updated_at: null });
		expect(ed.sp.rules).toEqual(['both', 1]);
	});

	it('opens operators the back end reads alike in the spelling the editor offers', async () => {
		const ed = await editor();
		const rules_json = JSON.stringify({ kind: 'group', op: 'or', children: [['cond', 'tag', '!=', 'live'], { kind: 'cond', field: 'tag', op: '=', value: 'x' }, ['group', 'And', []], { kind: 'cond', field: 'title', op: '=', value: 'a' }] });
		ed.open({ id: 2, name: 'Alt', rules_json, limit_n: null, order_by: 'rating', created_at: null, updated_at: null });
		expect(ed.sp.rules).toEqual({
			kind: 'group',
			op: 'OR',
			children: [
				{ kind: 'cond', field: 'tag', op: '!has', value: 'live' },
				{ kind: 'cond', field: 'tag', op: 'has', value: 'x' },
				{ kind: 'group', op: 'AND', children: [] },
				{ kind: 'cond', field: 'title', op: '=', value: 'a' }
			]
		});
	});

	it('keeps a number rule while its field is emptied or holds only a sign, and takes what is typed next', async () => {
		const ed = await editor();
		const cond = () => ed.group!.children[0] as RuleCond;
		ed.changeField(0, 'duration');
		ed.setValue(cond(), '180.5');
		// An emptied field, and one holding only "-" or "1e", are reported as "" by the browser.
		const steps: [string, number][] = [
			['', 180.5],
			['-', 180.5],
			['-5', -5],
			[' ', -5],
			['12', 12]
		];
		for (const [raw, want] of steps) {
			ed.setValue(cond(), raw === '-' ? '' : raw);
			expect([raw, cond().value]).toEqual([raw, want]);
		}
		ed.changeField(0, 'title');
		ed.setValue(cond(), '');
		expect(cond().value).toBe('');
	});

	// The store cuts a whole-number field's fraction toward zero: "Rating ≥ 3.5" took in the
	// tracks rated 3, and "Anzahl gespielt < 2.5" left out those played twice.
	it.each([
		['rating', '3.5', 4],
		['play_count', '2.5', 4],
		['rating', '3.0', 3],
		['rating', '-1', -1],
		['duration', '3.5', 3.5]
	])('a %s rule given %j holds %j', async (field, typed, held) => {
		const ed = await editor();
		const cond = () => ed.group!.children[0] as RuleCond;
		if (field !== 'rating') ed.changeField(0, field);
		ed.setValue(cond(), '4');
		ed.setValue(cond(), typed);
		expect(cond().value).toBe(held);
	});

	it('opens a value stored in another type than its field takes as the one its input shows', async () => {
		const ed = await editor();
		const cond = (field: string, value: unknown) => ({ kind: 'cond', field, op: '=', value });
		const stored = [cond('rating', '4'), ['cond', 'duration', '>', ' 180.5 '], cond('play_count', 'viele'), cond('title', 1999), cond('tag', 80), cond('album', null), cond('year', 1999), cond('rating', true)];
		ed.open({ id: 2, name: 'Alt', rules_json: JSON.stringify({ kind: 'group', op: 'AND', children: stored }), limit_n: null, order_by: 'rating', created_at: null, updated_at: null });
		expect(ed.group!.children.map((c) => (c as RuleCond).value)).toEqual([4, 180.5, 'viele', '1999', '80', null, 1999, true]);
	});

	it('leaves the working copy when the rule JSON is broken', async () => {
		const ed = await editor();
		ed.sp.name = 'Mine';
		const before = JSON.stringify(ed.sp);
		ed.open({ id: 3, name: 'Broken', rules_json: '{"kind":"group",', limit_n: null, order_by: 'rating', created_at: null, updated_at: null });
		expect(ed.status).toMatch(/^Regel-JSON kaputt: .*JSON/);
		expect(JSON.stringify(ed.sp)).toBe(before);
		// JSON that is no rule at all is as broken; a null root broke the editor reading its kind,
		// and a group without its rules showed none and took none added.
		for (const rules_json of ['null', '4', '"rating"', '{"kind":"group","op":"AND"}', '["group","AND",{}]']) {
			ed.open({ id: 5, name: 'Leer', rules_json, limit_n: null, order_by: 'rating', created_at: null, updated_at: null });
			expect(ed.status).toMatch(/^Regel-JSON kaputt: invalid type/);
			expect([JSON.stringify(ed.sp), ed.group?.children.length]).toEqual([before, 1]);
		}
		ed.open({ id: 4, name: 'Good', rules_json: '{"kind":"cond","field":"tag","op":"has","value":"x"}', limit_n: null, order_by: 'rating', created_at: 'c', updated_at: 'u' });
		expect([ed.sp.id, ed.sp.name, ed.sp.created_at, ed.status]).toEqual([4, 'Good', 'c', '']);
	});

	// A paired device's rules are stored as they came: a node the editor cannot draw broke
	// the whole editor when the playlist was opened.
	it.each([
		['a null rule', [null]],
		['a number for a rule', [4]],
		['a rule of no kind', [{ kind: 'range', field: 'rating' }]],
		['a group without its rules', [{ kind: 'group', op: 'OR' }]],
		['a group short of its rules in the array form', [['group', 'OR']]],
		['a deeper null rule', [{ kind: 'group', op: 'OR', children: [{ kind: 'cond', field: 'rating', op: '>', value: 3 }, null] }]]
	])('refuses a playlist holding %s and keeps the working copy', async (_, children) => {
		const ed = await editor();
		ed.sp.name = 'Mine';
		const before = JSON.stringify(ed.sp);
		for (const rules of [{ kind: 'group', op: 'AND', children }, ['group', 'OR', children]]) {
			ed.open({ id: 8, name: 'Vom Handy', rules_json: JSON.stringify(rules), limit_n: null, order_by: 'rating', created_at: null, updated_at: null });
			expect([ed.status, JSON.stringify(ed.sp)]).toEqual([expect.stringMatching(/^Regel-JSON kaputt: .*expected a rule group or condition/), before]);
		}
	});

	it('opens a playlist stored as one condition as a group holding it, to edit and add to', async () => {
		const ed = await editor();
		for (const rules_json of ['{"kind":"cond","field":"tag","op":"has","value":"x"}', '["cond","play_count",">",3]']) {
			ed.open({ id: 4, name: 'Eine', rules_json, limit_n: null, order_by: 'rating', created_at: null, updated_at: null });
			const cond = JSON.parse(rules_json);
			const expected = Array.isArray(cond) ? { kind: 'cond', field: cond[1], op: cond[2], value: cond[3] } : cond;
			expect(ed.sp.rules).toEqual({ kind: 'group', op: 'AND', children: [expected] });
			ed.addCondition();
			expect(ed.group?.children).toHaveLength(2);
		}
	});

	it('previews inline with id null and takes 250 rows into the playlist', async () => {
		const ed = await editor();
		ed.sp.id = 9;
		const rows = Array.from({ length: 250 }, (_, i) => ({ path: `/m/${i}.mp3`, title: i ? `T${i}` : null, artist: null, album: 'A', duration: 60, rating: 4, play_count: 1 }));
		bridge.on('smart_playlist_evaluate', () => rows);
		await ed.runPreview();
		const call = bridge.callsOf('smart_playlist_evaluate')[0] as { id: null; inline: { id: number | null } };
		expect([call.id, call.inline.id]).toEqual([null, null]);
		expect(ed.status).toBe('250 Tracks gefunden.');
		ed.toPlaylist();
		const { playlistStore } = await import('$lib/playlist/playlistStore');
		const tracks = playlistStore.getState().tracks;
		expect(tracks).toHaveLength(250);
		expect([tracks[0].title, tracks[1].title, tracks[1].artist, tracks[1].album]).toEqual([null, 'T1', null, 'A']);
		expect(ed.status).toBe('250 Tracks in die Playlist übernommen.');
	});

	it('takes a track whose length the store does not know without one, and the playlist reads it from the file', async () => {
		const ed = await editor();
		bridge.on('smart_playlist_evaluate', () => [
			{ path: '/m/known.mp3', title: 'K', artist: null, album: null, duration: 61.5, rating: 5, play_count: 0 },
			{ path: '/m/imported.mp3', title: 'I', artist: null, album: null, duration: 0, rating: 5, play_count: 0 }
		]);
		bridge.on('get_metadata', (a) => ({ path: a.path, title: 'I', duration: 245 }));
		await ed.runPreview();
		ed.toPlaylist();
		const { playlistStore } = await import('$lib/playlist/playlistStore');
		await settle(20);
		expect(bridge.callsOf('get_metadata').map((a) => a.path)).toEqual(['/m/imported.mp3']);
		expect(playlistStore.getState().tracks.map((t) => t.duration)).toEqual([61.5, 245]);
	});

	it('lists the saved playlists in the order a reader expects, whatever their case or accents', async () => {
		const ed = await editor();
		// The store answers in byte order: capitals first, accented letters after "z".
		const names = ['Zumba', 'Ärger', 'abend', 'Top 10', 'Top 2', 'Öl', 'morgens'];
		bridge.on('smart_playlist_list', () => names.map((name, i) => ({ id: i + 1, name, rules_json: '{"kind":"group","op":"AND","children":[]}', limit_n: null, order_by: 'rating', created_at: null, updated_at: null })));
		await ed.loadList();
		expect(ed.saved.map((e) => e.name)).toEqual(['abend', 'Ärger', 'morgens', 'Öl', 'Top 2', 'Top 10', 'Zumba']);
	});

	it('says so when a saved playlist is renamed to the name of another, and keeps both', async () => {
		const ed = await editor();
		const entry = (id: number, name: string) => ({ id, name, rules_json: '{"kind":"group","op":"AND","children":[]}', limit_n: null, order_by: 'rating', created_at: null, updated_at: null });
		bridge.on('smart_playlist_list', () => [entry(3, 'Oft'), entry(5, 'Fävoriten')]);
		bridge.on('smart_playlist_save', () => {
			throw 'Update fehlgeschlagen: UNIQUE constraint failed: smart_playlists.name';
		});
		await ed.loadList();
		ed.open(ed.saved.find((e) => e.id === 3)!);
		ed.sp.name = ' Fävoriten';
		await ed.save();
		expect(bridge.callsOf('smart_playlist_save')).toEqual([]);
		expect([ed.sp.id, ed.status]).toEqual([3, 'Eine Smart Playlist „Fävoriten“ gibt es schon. Bitte einen anderen Namen wählen.']);
		const { lang } = await import('$lib/shared/i18n');
		lang.set('en');
		await ed.save();
		expect(ed.status).toBe('A smart playlist “Fävoriten” exists already. Please choose another name.');
		lang.set('de');
		// Its own name, kept or given back, is no clash.
		ed.sp.name = 'Oft';
		await ed.save();
		expect(bridge.callsOf('smart_playlist_save')).toHaveLength(1);
	});

	it('shows a failed preview as an error and an empty list', async () => {
		const ed = await editor();
		bridge.on('smart_playlist_evaluate', () => {
			throw 'Failed to evaluate smart playlist: no such column';
		});
		await ed.runPreview();
		expect([ed.status, ed.preview.length]).toEqual(['Fehler: Failed to evaluate smart playlist: no such column', 0]);
	});
});
