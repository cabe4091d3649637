// The modeler template of the worksheet task, validated against the published element-template
// schema, and a broken copy of it refused by the same validation (so a pass means something).
'use strict';
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const Ajv = require('ajv');
const schema = require('@camunda/zeebe-element-templates-json-schema/resources/schema.json');

const dir = path.join(process.env.ROWLARK_SOURCE_DIR || path.join(__dirname, '../../..'), 'deploy/modeler');
const ajv = new Ajv({ allErrors: true, strict: false });
const validate = ajv.compile(schema);

let passed = 0;
let failed = 0;
function check(name, fn) {
  try {
    fn();
    passed++;
  } catch (e) {
    failed++;
    console.error(`FAIL ${name}: ${e.message}`);
  }
}

const files = fs.readdirSync(dir).filter((f) => f.endsWith('.json'));
check('the folder holds templates', () => assert.ok(files.length > 0, `no template in ${dir}`));
for (const file of files) {
  const template = JSON.parse(fs.readFileSync(path.join(dir, file), 'utf8'));
  check(`${file} follows the schema`, () => {
    assert.ok(validate(template), JSON.stringify(validate.errors, null, 2));
  });
  check(`${file} presets the job type and binds the config header`, () => {
    const type = template.properties.find((p) => p.binding.type === 'zeebe:taskDefinition' && p.binding.property === 'type');
    assert.ok(type, 'no task definition type');
    assert.strictEqual(type.value, 'searchExTableRecord');
    assert.strictEqual(type.type, 'Hidden', 'an author must not change the job type');
    const config = template.properties.find((p) => p.binding.type === 'zeebe:taskHeader' && p.binding.key === 'config');
    assert.ok(config, 'no form for the "config" header');
    assert.doesNotThrow(() => JSON.parse(config.value), 'the default settings are JSON');
  });
  // Broken copies: what the schema must refuse, each for its own reason.
  const broken = {
    'a header binding without its key': (t) => { delete t.properties[1].binding.key; },
    'a property without a binding': (t) => { delete t.properties[0].binding; },
    'no id': (t) => { delete t.id; },
    'a dropdown without choices': (t) => { t.properties[1].type = 'Dropdown'; },
  };
  for (const [what, breakIt] of Object.entries(broken)) {
    check(`${file} with ${what} is refused`, () => {
      const copy = JSON.parse(JSON.stringify(template));
      breakIt(copy);
      assert.ok(!validate(copy), 'the validation accepted it');
    });
  }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
