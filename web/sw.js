// Keeps the page's files, so that it opens and works with no network once
// it has been loaded: every request of the page's own goes to the server
// first, and to the kept copy when the server cannot be reached.
'use strict';
const kept = 'bundle-page';
const files = ['./', 'index.html', 'page.css', 'page.js', 'worker.js', 'bundle.js', 'bundle.wasm', 'fflate.js'];

self.addEventListener('install', event => {
    event.waitUntil(caches.open(kept).then(c => c.addAll(files)).then(() => self.skipWaiting()));
});
self.addEventListener('activate', event => event.waitUntil(self.clients.claim()));
self.addEventListener('fetch', event => {
    const request = event.request;
    if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin)
        return;
    event.respondWith(fetch(request).then(response => {
        if (response.ok) {
            const copy = response.clone();
            event.waitUntil(caches.open(kept).then(c => c.put(request, copy)));
        }
        return response;
    }).catch(() => caches.match(request, { ignoreSearch: true }).then(r => r || Response.error())));
});
