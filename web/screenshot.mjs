// Remakes the README's pictures of the page: the sample opened, its story
// previewed, at a desktop's size and a phone's (390 x 844), in the light
// scheme and the dark. --out names the first; the others stand beside it,
// named after it (web-page-dark.png, web-page-phone.png, ...).
//   node web/screenshot.mjs --modules build/web-build/web/npm/node_modules
//   --site build/web --sample examples/sample.bin --out doc/web-page.png
import fs from 'node:fs';
import { args, openPage, scratch } from '../tests/web/harness.mjs';

const sizes = [['', { width: 1100, height: 1200 }], ['-phone', { width: 390, height: 844, isMobile: true, hasTouch: true }]];
const t = await openPage();
for (const [size, viewport] of sizes) {
    for (const scheme of ['light', 'dark']) {
        await t.page.setViewport(viewport);
        await t.page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
        await t.openContainer(args.sample);
        await t.clickAndWait('tr[data-path="data/text/story.txt"] [data-role="preview"]');
        await t.page.$eval('#preview-text', e => { e.style.maxHeight = '9rem'; });
        const out = args.out.replace(/\.png$/, `${size}${scheme === 'dark' ? '-dark' : ''}.png`);
        await t.page.screenshot({ path: out, fullPage: true });
    }
}
await t.close();
fs.rmSync(scratch, { recursive: true, force: true });
