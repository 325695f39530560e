import type { HandleClientError } from '@sveltejs/kit';

// Pages that do not exist are routine on a single-page application; only unexpected
// failures reach the console.
export const handleError: HandleClientError = ({ error, status }) => {
	if (status !== 404) console.error(error);
};
