import tavrin_control

def test_imports():
    assert tavrin_control.__name__ == "tavrin_control"
