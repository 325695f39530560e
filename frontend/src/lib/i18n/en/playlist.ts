// The playlist.
export default {
	'Wiedergabeliste': 'Playlist',
	'Wiederholen': 'Repeat'
} satisfies Record<string, string>;
