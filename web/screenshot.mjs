// Remakes the README's picture of the page: the sample opened, its story
// previewed. node web/screenshot.mjs --modules build/web-build/web/npm/node_modules
//   --site build/web --sample examples/sample.bin --out doc/web-page.png
import fs from 'node:fs';
import { args, openPage, scratch } from '../tests/web/harness.mjs';

const t = await openPage();
await t.page.setViewport({ width: 1100, height: 1200 });
await t.openContainer(args.sample);
await t.clickAndWait('tr[data-path="data/text/story.txt"] [data-role="preview"]');
await t.page.$eval('#preview-text', e => { e.style.maxHeight = '9rem'; });
await t.page.screenshot({ path: args.out, fullPage: true });
await t.close();
fs.rmSync(scratch, { recursive: true, force: true });
