// How long a browser step waits for what a correct program brings about: a page, an answer,
// a program's start or end. A quiet machine needs a fraction of it; one running the
// sanitizer build beside other tests needs many seconds, and a wrong program never comes.
export const WAIT_MS = 90000;
